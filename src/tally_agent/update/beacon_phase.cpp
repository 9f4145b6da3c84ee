/*
 * Reads the connector's freshness file and returns its phase, or UNKNOWN as soon as one check
 * fails. The age is tested before the content is read, and exceptions end in the same answer.
 */
#include "tally_agent/update/beacon_phase.hpp"

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/file_times.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"

namespace tally_agent {

std::string connector_beacon_phase(const std::filesystem::path& data_dir, std::optional<double> now) {
  static const std::string unknown = "UNKNOWN";
  try {
    const std::filesystem::path file = data_dir / CONNECTOR_FRESHNESS_FILE;
    const std::optional<double> written = file_mtime_epoch(file);
    if (!written) return unknown;
    const double at = now ? *now : system_wall_clock()->now();
    // The limit itself still passes: written at 1000, a beacon counts at 1120 but not at 1121.
    if (at - *written > BEACON_PHASE_MAX_AGE_S) return unknown;
    const auto record = supervisor::read_beacon(file);
    if (!record || record->empty()) return unknown;
    // A missing or null role is accepted; only a role that is not text or names something else is
    // refused.
    if (const auto role = record->find("role"); role != record->end() && !role->is_null()) {
      if (!role->is_string() || role->get<std::string>() != "connector") return unknown;
    }
    const auto phase = record->find("phase");
    if (phase == record->end() || !phase->is_string()) return unknown;
    return ascii_upper(phase->get<std::string>());
  } catch (...) {
    return unknown;
  }
}

}  // namespace tally_agent
