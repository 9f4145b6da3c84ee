// The connector's own loop as the update tests run it during probation: a sleeper on a
// manual clock that, at every wait of the sampler, writes the freshness beacon and the role
// health file again as this process, with counters that move or not. Used by one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"

namespace tally_agent::testing {

class LiveConnector : public Sleeper {
 public:
  LiveConnector(std::shared_ptr<ManualClock> clock, std::filesystem::path data_dir, bool advancing,
                std::string start_nonce = "nonce-new-version")
      : clock_(std::move(clock)), data_dir_(std::move(data_dir)), advancing_(advancing), nonce_(std::move(start_nonce)),
        health_("run", Clocks::manual(clock_)) {
    role_health::InitOptions options;
    options.data_dir = data_dir_;
    health_.init(options);
    health_.take_over();
    write();
  }
  bool sleep_for(double seconds) override {
    clock_->advance(seconds);
    write();
    return false;
  }
  void wake() override {}

 private:
  void write() {
    if (advancing_) ++loops_;
    supervisor::BeaconFields f;
    f.now = clock_->now();
    f.sequence_number = loops_;
    f.start_nonce = nonce_;
    f.compute_boot_id = false;
    supervisor::write_beacon(data_dir_ / "connector_freshness.json", supervisor::build_beacon(f));
    if (advancing_) {
      health_.poll_attempt();
      health_.heartbeat_success(nullptr, nullptr);
    }
  }
  std::shared_ptr<ManualClock> clock_;
  std::filesystem::path data_dir_;
  bool advancing_;
  std::string nonce_;
  long long loops_ = 0;
  role_health::RoleHealth health_;
};

}  // namespace tally_agent::testing
