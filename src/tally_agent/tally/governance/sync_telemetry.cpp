/*
 * Adds up the Tally requests and local work of a sync run and logs a line when the run starts,
 * when a window closes and when the run ends. begin_run puts the run in thread-local storage, so
 * later calls count only on the thread that began it, and without a run they do nothing. Each
 * measurement goes into the run's totals and, while a window is open, into that window's too. The
 * time of a thread's last good answer is kept apart under a lock, so another thread can ask for
 * it. Recording calls swallow exceptions, so a telemetry failure does not stop the sync.
 */
#include "tally_agent/tally/governance/sync_telemetry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/utf8.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("tally_agent.sync_telemetry"); }

enum Counter : std::size_t {
  kTallyN, kTallyFail, kWireMs, kWaitMs, kThrottleMs, kBytes,
  // kCounterCount must stay last, since it sizes the Counters array.
  kParseMs, kUploadMs, kUploadBytes, kChunks, kPauseMs, kCounterCount
};
using Counters = std::array<long long, kCounterCount>;

// Only these five names can be fed through note; the Tally counters are filled by note_tally
// alone. An unknown name yields nothing and the value is dropped.
std::optional<Counter> work_key(std::string_view key) {
  if (key == "parse_ms") return kParseMs;
  if (key == "upload_ms") return kUploadMs;
  if (key == "upload_bytes") return kUploadBytes;
  if (key == "chunks") return kChunks;
  if (key == "pause_ms") return kPauseMs;
  return std::nullopt;
}

std::string fmt(const Counters& c) {
  return log::format_message(
      "tally_n=%d fail=%d wire_ms=%d wait_ms=%d throttle_ms=%d bytes=%d parse_ms=%d upload_ms=%d "
      "upload_bytes=%d chunks=%d pause_ms=%d",
      {c[kTallyN], c[kTallyFail], c[kWireMs], c[kWaitMs], c[kThrottleMs], c[kBytes], c[kParseMs],
       c[kUploadMs], c[kUploadBytes], c[kChunks], c[kPauseMs]});
}

// Seconds become milliseconds, so 1.0 to 2.5 gives 1500; an end before the start counts as 0.
long long elapsed_ms(double since, double now) { return clamped_whole_part(std::max(0.0, (now - since) * 1000.0)); }

std::atomic<std::uint64_t> next_serial{1};

}  // namespace

struct SyncTelemetry::Run {
  struct Op {
    std::string label;
    long long count = 0;
    long long wire_ms = 0;
  };
  struct Window {
    double start = 0;
    Counters counters{};
  };
  std::string id;
  std::string kind;
  double start = 0;
  long long windows = 0;
  long long vouchers = 0;
  long long lines = 0;
  Counters counters{};
  // Absent while no window is open.
  std::optional<Window> window;
  std::vector<Op> ops;  // in the order labels were first seen

  // What is measured between windows reaches the run totals only, so the window lines may add up
  // to less than the run's end line.
  void add(Counter key, long long value) {
    // Measurements come from callers; a sum that would not fit stays at the largest value.
    counters[key] = saturating_add(counters[key], value);
    if (window) window->counters[key] = saturating_add(window->counters[key], value);
  }
};

namespace {
// Each instance's run on this thread, keyed by the instance's serial (never reused).
thread_local std::unordered_map<std::uint64_t, std::unique_ptr<SyncTelemetry::Run>> tl_runs;
}  // namespace

// The serial comes from a process-wide counter, so a new instance cannot pick up a run left in
// tl_runs by an earlier one, even at the same address.
SyncTelemetry::SyncTelemetry(std::shared_ptr<MonotonicClock> clock)
    : clock_(std::move(clock)), serial_(next_serial.fetch_add(1)) {}

SyncTelemetry::~SyncTelemetry() = default;

// The pointer stays valid until this thread's next begin_run or end_run on the same instance.
SyncTelemetry::Run* SyncTelemetry::current() const {
  const auto it = tl_runs.find(serial_);
  return it == tl_runs.end() ? nullptr : it->second.get();
}

std::string SyncTelemetry::begin_run(std::string_view kind) {
  try {
    auto run = std::make_unique<Run>();
    // Without a random id the run still starts, with an empty one; an empty return therefore does
    // not prove that no run is active.
    run->id = random_hex(10).value_or("");
    run->kind = std::string(kind);
    run->start = clock_->now();
    const std::string id = run->id;
    // An unfinished run of this thread is replaced here, and no end line is logged for it.
    tl_runs[serial_] = std::move(run);
    logger().info("VSYNC_RUN_START run=%s kind=%s", id, kind);
    return id;
  } catch (...) {
    return {};
  }
}

bool SyncTelemetry::active() const { return current() != nullptr; }

void SyncTelemetry::begin_window() {
  try {
    // Opening a window over an open one discards the first one's own counters; its measurements
    // remain in the run totals.
    if (Run* run = current()) run->window = Run::Window{clock_->now(), {}};
  } catch (...) {
  }
}

void SyncTelemetry::note_tally(std::string_view op, const TallyNote& note) {
  try {
    Run* run = current();
    if (!run) return;
    // Failed requests leave the time of the last answer as it was.
    if (note.ok) {
      std::lock_guard<std::mutex> lock(answer_lock_);
      last_answer_[std::this_thread::get_id()] = clock_->now();
    }
    run->add(kTallyN, 1);
    if (!note.ok) run->add(kTallyFail, 1);
    run->add(kWireMs, note.wire_ms.value_or(0));
    run->add(kWaitMs, note.wait_ms.value_or(0));
    run->add(kThrottleMs, note.throttle_ms);
    run->add(kBytes, note.nbytes);
    // Operations that agree up to the cut share one entry, which bounds the label length in the
    // log line.
    const std::string label = op.empty() ? std::string("?") : utf8_prefix(op, 40);
    auto it = std::find_if(run->ops.begin(), run->ops.end(), [&](const Run::Op& o) { return o.label == label; });
    if (it == run->ops.end()) it = run->ops.insert(run->ops.end(), Run::Op{label, 0, 0});
    it->count += 1;
    it->wire_ms += note.wire_ms.value_or(0);
  } catch (...) {
  }
}

void SyncTelemetry::note(std::string_view key, double value) {
  try {
    const auto counter = work_key(key);
    Run* run = current();
    // NaN and infinity have no whole part to add, so they are dropped.
    if (!counter || !run || !std::isfinite(value)) return;
    run->add(*counter, clamped_whole_part(value));
  } catch (...) {
  }
}

void SyncTelemetry::end_window(const WindowEnd& window) {
  try {
    Run* run = current();
    // Without a matching begin_window the call is ignored, and its vouchers and lines do not reach
    // the totals.
    if (!run || !run->window) return;
    const Run::Window closed = *run->window;
    // The window is closed before logging, so an exception while writing the line cannot leave it
    // open.
    run->window.reset();
    run->windows += 1;
    run->vouchers += window.vouchers;
    run->lines += window.lines;
    logger().info("VSYNC_WINDOW run=%s type=%s from=%s to=%s outcome=%s vouchers=%d lines=%d total_ms=%d %s",
                  run->id, utf8_prefix(window.vtype, 60), window.start, window.end, window.outcome, window.vouchers,
                  window.lines, elapsed_ms(closed.start, clock_->now()), fmt(closed.counters));
  } catch (...) {
  }
}

void SyncTelemetry::end_run(std::string_view status) {
  try {
    const auto it = tl_runs.find(serial_);
    if (it == tl_runs.end()) return;
    const std::unique_ptr<Run> run = std::move(it->second);
    // The run leaves the map before anything is logged, so active() is false afterwards even if
    // logging throws. A window still open gets no line of its own.
    tl_runs.erase(it);
    {
      std::lock_guard<std::mutex> lock(answer_lock_);
      // Dropping the entry keeps finished threads from piling up in the map; last_answer_at then
      // returns nothing for this thread.
      last_answer_.erase(std::this_thread::get_id());
    }
    std::vector<Run::Op> ops = run->ops;
    // Largest wire time first; the stable sort keeps equal ones in the order first seen.
    std::stable_sort(ops.begin(), ops.end(), [](const Run::Op& a, const Run::Op& b) { return a.wire_ms > b.wire_ms; });
    std::string ops_text;
    for (std::size_t i = 0; i < ops.size() && i < 12; ++i) {
      std::string label = ops[i].label;
      for (char& c : label) {
        // Spaces separate the fields of the log line, so they are replaced within labels. "Day
        // Book" with 3 calls and 420 ms is written as Day_Book:3/420ms.
        if (std::isspace(static_cast<unsigned char>(c))) c = '_';
      }
      if (!ops_text.empty()) ops_text += ",";
      ops_text += label + ":" + std::to_string(ops[i].count) + "/" + std::to_string(ops[i].wire_ms) + "ms";
    }
    logger().info("VSYNC_RUN_END run=%s kind=%s status=%s total_ms=%d windows=%d vouchers=%d lines=%d %s ops=%s",
                  run->id, run->kind, status, elapsed_ms(run->start, clock_->now()), run->windows, run->vouchers,
                  run->lines, fmt(run->counters), ops_text);
  } catch (...) {
  }
}

std::optional<double> SyncTelemetry::last_answer_at(std::thread::id thread) const {
  std::lock_guard<std::mutex> lock(answer_lock_);
  const auto it = last_answer_.find(thread);
  if (it == last_answer_.end()) return std::nullopt;
  return it->second;
}

long long SyncTelemetry::count_lines(const nlohmann::json& vouchers) {
  try {
    if (!vouchers.is_array()) return 0;
    long long lines = 0;
    for (const auto& v : vouchers) {
      if (!v.is_object()) continue;
      // Both lists count: 2 ledger and 3 inventory entries make 5 lines. A missing key or a value
      // that is not an array adds nothing.
      for (const char* key : {"ledger_entries", "inventory_entries"}) {
        const auto it = v.find(key);
        if (it != v.end() && it->is_array()) lines += static_cast<long long>(it->size());
      }
    }
    return lines;
  } catch (...) {
    return 0;
  }
}

SyncTelemetry& default_sync_telemetry() {
  // Built on first use; C++ makes this initialisation safe when several threads arrive at once.
  static SyncTelemetry telemetry;
  return telemetry;
}

}  // namespace tally_agent
