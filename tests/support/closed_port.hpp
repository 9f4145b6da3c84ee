// A loopback port that nothing listens on, for tests of a peer that cannot be reached: bound
// to 127.0.0.1 port 0, never listening, closed again (so a connection there is refused).
#pragma once

namespace tally_agent::testing {

int closed_port();

}  // namespace tally_agent::testing
