// The beacon fields of a fake connector generation, as the supervisor tests write them.
#pragma once

#include <string>

#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"

namespace tally_agent::supervisor::testing_support {

inline BeaconFields beacon_fields(int pid, double created, const std::string& nonce, double at,
                                  const std::string& executable) {
  BeaconFields f;
  f.now = at;
  f.agent_id = "agent-1";
  f.device_id = "dev-1";
  f.pid = pid;
  f.process_created_at = created;
  f.executable = executable;
  f.start_nonce = nonce;
  return f;
}

}  // namespace tally_agent::supervisor::testing_support
