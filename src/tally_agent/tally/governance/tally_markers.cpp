/*
 * Turns the state of a Tally request into small JSON records and keeps the last import in memory
 * for a crash report. Each record is built in a local document, extended by the caller's extra
 * fields and handed to a shared MarkerFile, so concurrent calls share only that file and the
 * clock. Answer dumps take a separate path: their names and bytes are cleaned first, then written
 * as one file per request and operation. Failures to write evidence are swallowed, while the crash
 * context is plain state behind its own mutex.
 */
#include "tally_agent/tally/governance/tally_markers.hpp"

#include <cmath>
#include <system_error>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent {
namespace {

// Length of a valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b >= 0xE0 && b <= 0xEF) n = 3;
  else if (b >= 0xF0 && b <= 0xF4) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  // Reading s[i + 1] is in range here: single bytes have returned already, and the length check
  // covers the rest.
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b == 0xE0 && b1 < 0xA0) return 0;                // overlong
  if (b == 0xED && b1 >= 0xA0) return 0;               // surrogate
  if (b == 0xF0 && b1 < 0x90) return 0;                // overlong
  if (b == 0xF4 && b1 >= 0x90) return 0;               // above U+10FFFF
  return n;
}

// Drops one byte at a time and tries again at the next, so a broken sequence costs only its own
// bytes: E2 82 41 loses E2 and 82 but keeps 41.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Request ids and operation names come from envelopes that other programs and the cloud
// supply; a name part must never leave the dump folder.
std::string file_name_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The unsigned view keeps bytes of 0x80 and up, which a signed char would make negative and so
    // turn into underscores.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
  }
  return out;
}

// Writes whole seconds without a fraction, so 30.0 becomes 30 while 2.5 stays 2.5. The 1e15 bound
// keeps the cast well inside long long.
nlohmann::ordered_json timeout_value(double seconds) {
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return static_cast<long long>(seconds);
  }
  return seconds;
}

void merge(nlohmann::ordered_json& doc, const nlohmann::ordered_json& extra) {
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
}

}  // namespace

// data_dir_ must stay declared before the two marker files, since last_op_file() and
// current_op_file() read it during initialisation.
TallyMarkers::TallyMarkers(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall, bool dump_xml)
    : data_dir_(std::move(data_dir)),
      wall_(std::move(wall)),
      dump_xml_(dump_xml),
      last_op_(MarkerFile::of(last_op_file())),
      current_op_(MarkerFile::of(current_op_file())) {}

void TallyMarkers::write_marker(const TallyRequestInfo& request, std::string_view status,
                                const nlohmann::ordered_json& extra) const noexcept {
  try {
    nlohmann::ordered_json doc;
    doc["op"] = request.op;
    doc["id"] = request.id;
    doc["time"] = time_format::local_iso_micros(wall_->now());
    doc["status"] = status;
    doc["xml_len"] = request.xml_len;
    // Merged last so that the caller's fields win over the base ones.
    merge(doc, extra);
    last_op_->write(json_text::indented(doc));
  } catch (...) {
    // Evidence is best effort: the request goes on as if it had been written.
  }
}

void TallyMarkers::write_phase(const TallyRequestInfo& request, std::string_view phase,
                               const nlohmann::ordered_json& extra) const noexcept {
  try {
    nlohmann::ordered_json doc;
    doc["op"] = request.op;
    doc["id"] = request.id;
    doc["phase"] = phase;
    doc["thread"] = request.thread.empty() ? current_thread_name() : request.thread;
    doc["time"] = time_format::local_iso_micros(wall_->now());
    doc["timeout_seconds"] = timeout_value(request.timeout_seconds);
    merge(doc, extra);
    current_op_->write(json_text::indented(doc));
  } catch (...) {
    // Best effort, as above.
  }
}

void TallyMarkers::dump_answer(std::string_view request_id, std::string_view op,
                               std::string_view answer) const noexcept {
  if (!dump_xml_) return;
  try {
    // With an error code a folder that cannot be made does not throw, and the write below is still
    // tried.
    std::error_code ec;
    std::filesystem::create_directories(dump_dir(), ec);
    const std::string name = file_name_part(request_id) + "_" + file_name_part(op) + "_resp.xml";
    atomic_write_text(dump_dir() / name, valid_utf8(answer));
  } catch (...) {
    // Best effort, as above.
  }
}

std::optional<nlohmann::json> read_marker_object(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_marker_text(path);
  if (!text) return std::nullopt;
  // The blanks that pad a record are JSON whitespace, so the text needs no trimming before it is
  // parsed.
  auto value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

void CrashContext::set_import(std::string req_id, std::string xml, double timestamp) {
  std::lock_guard<std::mutex> lock(mu_);
  // The whole context is replaced, so an error left by the previous import never shows up beside
  // the new request.
  context_ = ImportCrashContext{std::move(req_id), "IMPORT", std::move(xml), timestamp, std::nullopt};
}

void CrashContext::set_error(std::string_view req_id, std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  // If import B has started before A's failure arrives, the ids differ and A's message is dropped.
  if (context_ && context_->req_id == req_id) context_->error = std::move(message);
}

std::optional<ImportCrashContext> CrashContext::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return context_;
}

}  // namespace tally_agent
