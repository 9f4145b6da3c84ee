// The small files the supervisor, the tray and the updater read from the data directory: the
// supervisor's state file (a loaded state is one the machine knows, and saves and loads again
// the same), its limiter file, the connector's freshness beacon (every verdict and age is
// answered; a beacon is the same generation as itself), the request and result files of the
// tray and the remote buttons (a request is taken once), and the tray's settings (the cloud
// URL read from them is trimmed of its trailing "/"). The command loop's phase of a beacon
// that cannot be read is UNKNOWN. The first byte picks the file the rest
// becomes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/supervisor/evidence/connector_freshness.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"
#include "tally_agent/supervisor/restart_limiter.hpp"
#include "tally_agent/supervisor/supervisor_state.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"
#include "tally_agent/tray/tray_settings.hpp"
#include "tally_agent/update/beacon_phase.hpp"

namespace fs = std::filesystem;

namespace {

using namespace tally_agent;
namespace safe_mode = tally_agent::supervisor_safe_mode;

constexpr double kNow = 1772357405.0;

void write(const fs::path& file, std::string_view bytes) {
  fuzz::check(atomic_write_text(file, bytes), "the test can write the file", file.filename().string());
}

void state_file(const fs::path& dir, std::string_view bytes) {
  write(dir / std::string(supervisor::STATE_V2_FILE), bytes);
  supervisor::SupervisorState state(dir);
  const auto loaded = state.load();
  const std::string name = state.state();
  fuzz::check(!name.empty(), "a loaded state names one");
  (void)state.previous_stale_at();
  (void)safe_mode::read_safe_mode(dir);
  state.save();
  supervisor::SupervisorState again(dir);
  fuzz::check(again.load() == loaded, "a saved state loads the same");
}

void limiter_file(const fs::path& dir, std::string_view bytes) {
  const fs::path file = dir / "supervisor_state.json";
  write(file, bytes);
  supervisor::RestartLimiter limiter;
  (void)supervisor::load_limiter_state(file, limiter);
  (void)limiter.allow(kNow);
  const auto snapshot = limiter.snapshot();
  supervisor::RestartLimiter copy;
  copy.restore(nlohmann::json(snapshot));
  fuzz::check(copy.snapshot() == snapshot, "a limiter restored from its snapshot has the same snapshot");
}

void beacon(const fs::path& dir, std::string_view bytes) {
  const fs::path file = dir / std::string(CONNECTOR_FRESHNESS_FILE);
  write(file, bytes);
  const auto record = supervisor::read_beacon(file);
  if (record) fuzz::check(record->is_object(), "a beacon read is an object");
  supervisor::RunningProcess running;
  running.pid = 4242;
  running.role = "connector";
  running.compute_boot_id = false;
  running.boot_id = "boot-1";
  running.now = kNow;
  fuzz::check(!supervisor::validate(record, running).verdict.empty(), "every beacon gets a verdict");
  if (record) fuzz::check(supervisor::same_generation(record, record), "a beacon is its own generation");
  (void)supervisor::progress_between(record, record, kNow);
  if (record) (void)supervisor::beacon_write_time(*record);
  (void)supervisor::read_freshness_record(file);
  (void)supervisor::read_freshness_age_s(file, kNow);
  (void)supervisor::freshness_deadline_age_s(file, kNow);
  const std::string phase = connector_beacon_phase(dir, kNow);
  if (!record) fuzz::check(phase == "UNKNOWN", "a beacon that cannot be read proves nothing", phase);
}

void request_files(const fs::path& dir, std::string_view bytes) {
  for (const std::string_view name : {safe_mode::RESUME_REQUEST_FILE, safe_mode::STAND_DOWN_FILE,
                                      safe_mode::REPAIR_REQUEST_FILE, safe_mode::REPAIR_RESULT_FILE}) {
    write(dir / std::string(name), bytes);
  }
  (void)safe_mode::stand_down_requested(dir);
  if (const auto request = safe_mode::peek_repair_request(dir)) (void)safe_mode::note_repair_waited(dir, *request);
  (void)safe_mode::peek_repair_result(dir);
  (void)safe_mode::take_recent_repair_result(dir, kNow);
  const bool resume = safe_mode::take_resume_request(dir).has_value();
  const bool repair = safe_mode::take_repair_request(dir).has_value();
  fuzz::check(!safe_mode::take_resume_request(dir) || !resume, "a resume request is taken once");
  fuzz::check(!safe_mode::take_repair_request(dir) || !repair, "a repair request is taken once");
}

void tray_settings(const fs::path& dir, std::string_view bytes) {
  write(dir / std::string(CONFIG_FILE), bytes);
  const auto place = tray::TrayPlace::in(dir);
  const auto settings = tray::load_config(place);
  fuzz::check(settings.is_object(), "the tray's settings are an object");
  const std::string url = tray::get_wexel_url(place, settings);
  fuzz::check(url.empty() || url.back() != '/', "the cloud URL has no trailing slash", url);
  (void)tray::read_health_snapshot(place, *system_wall_clock());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  fuzz::Input input(data, size);
  const std::uint8_t pick = input.byte();
  const std::string_view bytes = input.rest();
  const fs::path dir = fuzz::fresh_scratch("supervisor");
  switch (pick % 5) {
    case 0: state_file(dir, bytes); break;
    case 1: limiter_file(dir, bytes); break;
    case 2: beacon(dir, bytes); break;
    case 3: request_files(dir, bytes); break;
    case 4: tray_settings(dir, bytes); break;
  }
  return 0;
}
