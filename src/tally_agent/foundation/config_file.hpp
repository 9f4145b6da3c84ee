// The one road by which config.json is rewritten. The file has several writers in one process
// (the settings record's save, and the tray's pairing, setup, reconciliation and Re-pair);
// each hands in a change, which is applied to the file as it is now, re-read under one
// process-wide lock, so no writer's keys are lost to another's write. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tally_agent::config_file {

// Changes the object read from the file (an empty object when the file is missing).
using Change = std::function<void(nlohmann::ordered_json& object)>;

struct WriteOptions {
  bool ensure_ascii = false;  // escape non-ASCII characters as \uXXXX
};

// Under the lock: reads `path` (an unreadable or non-object file is first moved aside as
// "config.json.unreadable-<UTC>", since it may hold the only copy of a firm token), applies
// `change`, and writes the object indented by 2 spaces, atomically, owner-only and synced.
// False with `error` set when the file could not be moved aside or written; never throws.
bool update(const std::filesystem::path& path, const Change& change, WriteOptions options = {},
            std::string* error = nullptr);

// The file's object, or nothing when it is missing, unreadable or not an object.
std::optional<nlohmann::ordered_json> read(const std::filesystem::path& path);

}  // namespace tally_agent::config_file
