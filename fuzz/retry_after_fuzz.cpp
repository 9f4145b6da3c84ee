// Retry-After values as a server may send them: delta seconds of any length, HTTP dates, and
// junk. The wait asked is nothing or a number of seconds that is not negative and not NaN.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "tally_agent/cloud/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  if (const auto seconds = tally_agent::retry_after_seconds(value)) {
    fuzz::check(!std::isnan(*seconds) && *seconds >= 0, "a wait is never negative or NaN", value);
  }
  return 0;
}
