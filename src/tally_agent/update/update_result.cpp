/*
 * Builds a refusal value by moving in its code and message.
 */
#include "tally_agent/update/update_result.hpp"

namespace tally_agent {

UpdateError update_refusal(std::string code, std::string message) {
  return UpdateError{std::move(code), std::move(message)};
}

}  // namespace tally_agent
