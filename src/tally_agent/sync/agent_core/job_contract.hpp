// The timing the cloud's job service and the connector agree on for leased jobs: how often a
// running job's lease is renewed. Constants only.
#pragma once

namespace tally_agent::agent_core {

// Seconds between two renewals of the leases of the jobs in flight.
inline constexpr int HEARTBEAT_RENEWAL_SEC = 20;

}  // namespace tally_agent::agent_core
