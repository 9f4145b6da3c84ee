// The recorded Tally answers the voucher tests read, as text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tally_agent::vouchers::test_fixtures {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/vouchers/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace tally_agent::vouchers::test_fixtures
