// In-flight admission of cloud commands: caps how many run at once, overall and on the local
// lane. At the global cap the loop stops claiming, so excess work stays queued at the cloud.
// A pure in-memory policy: no I/O, one lock held for every call's whole body, so an admission
// and its rejection count always happen together. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "tally_agent/bridge/bridge_extensions.hpp"

namespace tally_agent {

struct Config;

// COMMAND_ADMISSION_CONTROL_ENABLED when set, else the settings field (default on), read at
// every call.
bool command_admission_enabled(const Config* config);

class AdmissionController : public InflightAdmission {
 public:
  static constexpr int CLASS_DEFAULT_MAX_INFLIGHT = 6;
  static constexpr int CLASS_DEFAULT_MAX_LOCAL = 2;
  static constexpr int ENV_DEFAULT_MAX_INFLIGHT = 3;
  static constexpr int ENV_DEFAULT_MAX_LOCAL = 1;

  // Caps below 1 become 1. `config` feeds the switch; without one the switch follows the
  // environment alone.
  explicit AdmissionController(int max_inflight = CLASS_DEFAULT_MAX_INFLIGHT,
                               int max_local_inflight = CLASS_DEFAULT_MAX_LOCAL,
                               std::shared_ptr<const Config> config = nullptr);
  // Caps from COMMAND_ADMISSION_MAX_INFLIGHT (default 3) and COMMAND_ADMISSION_MAX_LOCAL
  // (default 1): whole numbers, below 1 read as 1, anything unreadable as the default.
  static std::shared_ptr<AdmissionController> from_env(std::shared_ptr<const Config> config = nullptr);

  bool enabled() const override;
  bool has_capacity() const override;
  int inflight() const override;
  int local_inflight() const;
  int max_inflight() const override { return max_inflight_; }
  int max_local_inflight() const { return max_local_inflight_; }
  // Refused at the global cap, and for a local command at the local cap; a local command
  // counts in both.
  bool try_admit(bool local) override;
  // Never below 0.
  void release(bool local) override;
  AdmissionSnapshot snapshot(bool enabled) const override;

 private:
  const int max_inflight_;
  const int max_local_inflight_;
  std::shared_ptr<const Config> config_;
  mutable std::mutex mu_;
  int inflight_ = 0;
  int local_inflight_ = 0;
  long long total_admitted_ = 0;
  long long total_rejected_ = 0;
};

}  // namespace tally_agent
