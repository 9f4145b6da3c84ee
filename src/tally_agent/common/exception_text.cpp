/*
 * Rethrows the stored exception so that ordinary catch clauses can sort it by type.
 */
#include "tally_agent/common/exception_text.hpp"

namespace tally_agent {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tally_agent
