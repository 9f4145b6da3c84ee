// The keys of a JSON object in the order it holds them, for tests that pin a file's or a
// payload's key order. Pure.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::testing {

inline std::vector<std::string> json_keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

}  // namespace tally_agent::testing
