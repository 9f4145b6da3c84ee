// Coded outcomes of the updater: every refusal carries one upper-case code (which the tray turns
// into a person's sentence) and a message that defaults to the code. Results are values; no
// refusal is thrown across a module edge. Plain value types, safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tally_agent {

struct UpdateError {
  std::string code;
  std::string message;  // "" means the code is the whole story

  const std::string& text() const { return message.empty() ? code : message; }
};

UpdateError update_refusal(std::string code, std::string message = {});

template <typename T>
class UpdateResult {
 public:
  UpdateResult(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  UpdateResult(UpdateError error) : error_(std::move(error)) {}  // NOLINT: so is a refusal

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  const T& operator*() const { return *value_; }

  const UpdateError& error() const { return error_; }
  const std::string& code() const { return error_.code; }

 private:
  std::optional<T> value_;
  UpdateError error_;
};

// Success or a refusal, for steps that answer nothing else.
using UpdateStatus = UpdateResult<std::monostate>;
inline UpdateStatus update_ok() { return std::monostate{}; }

}  // namespace tally_agent
