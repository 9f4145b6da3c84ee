// The message of a caught failure for a log line, whatever was thrown. Pure, thread-safe.
#pragma once

#include <exception>
#include <string>

namespace tally_agent {

// what() of a std::exception, else "unknown error".
std::string exception_text(const std::exception_ptr& error);

// The text of the failure being handled; call inside a catch block.
inline std::string current_error() { return exception_text(std::current_exception()); }

}  // namespace tally_agent
