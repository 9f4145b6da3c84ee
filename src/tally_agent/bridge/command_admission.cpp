/*
 * Counts running commands against a global and a local cap, both fixed at construction. try_admit
 * takes a slot and release gives it back with the same lane flag; one mutex guards all four
 * counters. The on/off switch is read separately through enabled and does not alter what try_admit
 * answers.
 */
#include "tally_agent/bridge/command_admission.hpp"

#include <algorithm>
#include <string_view>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/foundation/configuration.hpp"

namespace tally_agent {

namespace {

int cap_from_env(std::string_view name, int fallback) {
  const env::WholeNumber n = env::whole_number(name);
  if (!n.value) return fallback;
  // Clamped while still a long long, so the narrowing to int cannot overflow: 0 becomes 1 and
  // 5,000,000 becomes 1,000,000.
  return static_cast<int>(std::clamp<long long>(*n.value, 1, 1'000'000));
}

}  // namespace

nlohmann::ordered_json AdmissionSnapshot::to_json() const {
  return {{"enabled", enabled},
          {"inflight", inflight},
          {"local_inflight", local_inflight},
          {"max_inflight", max_inflight},
          {"max_local_inflight", max_local_inflight},
          {"total_admitted", total_admitted},
          {"total_rejected", total_rejected},
          {"at_capacity", at_capacity}};
}

bool command_admission_enabled(const Config* config) {
  // Without a settings record the field's default (on) stands in for it.
  if (config == nullptr) return env::enabled("COMMAND_ADMISSION_CONTROL_ENABLED", true);
  return config->switch_enabled("command_admission_control_enabled");
}

AdmissionController::AdmissionController(int max_inflight, int max_local_inflight,
                                         std::shared_ptr<const Config> config)
    : max_inflight_(std::max(1, max_inflight)),
      max_local_inflight_(std::max(1, max_local_inflight)),
      config_(std::move(config)) {}

std::shared_ptr<AdmissionController> AdmissionController::from_env(std::shared_ptr<const Config> config) {
  return std::make_shared<AdmissionController>(cap_from_env("COMMAND_ADMISSION_MAX_INFLIGHT", ENV_DEFAULT_MAX_INFLIGHT),
                                               cap_from_env("COMMAND_ADMISSION_MAX_LOCAL", ENV_DEFAULT_MAX_LOCAL),
                                               std::move(config));
}

bool AdmissionController::enabled() const { return command_admission_enabled(config_.get()); }

bool AdmissionController::has_capacity() const {
  std::lock_guard lock(mu_);
  // Only a view of this moment: another thread may take the last slot afterwards, so try_admit
  // checks the cap again.
  return inflight_ < max_inflight_;
}

int AdmissionController::inflight() const {
  std::lock_guard lock(mu_);
  return inflight_;
}

int AdmissionController::local_inflight() const {
  std::lock_guard lock(mu_);
  return local_inflight_;
}

bool AdmissionController::try_admit(bool local) {
  std::lock_guard lock(mu_);
  // With caps 3 and 1 and one local command running, a second local one is refused while a
  // Tally-lane command still gets in, raising the global count to 2.
  if (inflight_ >= max_inflight_ || (local && local_inflight_ >= max_local_inflight_)) {
    ++total_rejected_;
    return false;
  }
  ++inflight_;
  if (local) ++local_inflight_;
  ++total_admitted_;
  return true;
}

void AdmissionController::release(bool local) {
  std::lock_guard lock(mu_);
  // The floor keeps a surplus release from going negative, which would let more than the cap run
  // later. The flag must match the admission: releasing a local slot as non-local leaves the local
  // count raised and the local lane blocked.
  inflight_ = std::max(0, inflight_ - 1);
  if (local) local_inflight_ = std::max(0, local_inflight_ - 1);
}

AdmissionSnapshot AdmissionController::snapshot(bool enabled) const {
  // Fields are read directly under one lock so the numbers agree with each other; calling
  // inflight() here would lock the non-recursive mutex twice.
  std::lock_guard lock(mu_);
  AdmissionSnapshot s;
  s.enabled = enabled;
  s.inflight = inflight_;
  s.local_inflight = local_inflight_;
  s.max_inflight = max_inflight_;
  s.max_local_inflight = max_local_inflight_;
  s.total_admitted = total_admitted_;
  s.total_rejected = total_rejected_;
  s.at_capacity = inflight_ >= max_inflight_;
  return s;
}

}  // namespace tally_agent
