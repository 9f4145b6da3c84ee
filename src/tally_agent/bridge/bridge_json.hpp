// Small JSON shapes the bridge's records share. Pure; thread-safe.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace tally_agent {

// The value, or null when absent (the records keep absent members as explicit nulls).
template <typename T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace tally_agent
