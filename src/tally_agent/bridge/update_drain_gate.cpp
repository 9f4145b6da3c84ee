/*
 * Reads the request file afresh on each call and judges it by age alone, keeping no state between
 * calls.
 */
#include "tally_agent/bridge/update_drain_gate.hpp"

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent::update_drain {

bool drain_requested(const std::filesystem::path& data_dir, double now) {
  const auto record = read_json_object_file(data_dir / std::string(UPDATE_DRAIN_FILE));
  if (!record) return false;
  const auto it = record->find("requested_at");
  if (it == record->end() || !it->is_number()) return false;
  // With now at 1000, a requested_at of 820 still counts; 819 and 1001 do not.
  const double age = now - it->get<double>();
  return age >= 0 && age <= DRAIN_MAX_S;
}

}  // namespace tally_agent::update_drain
