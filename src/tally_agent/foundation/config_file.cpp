/*
 * Reads a JSON settings file and rewrites it by a locked read, change and write. The update holds
 * one mutex from reading the current content until the new text is written, so two changes in this
 * process cannot overlap. Content it cannot use is moved out of the way before a fresh object is
 * built.
 */
#include "tally_agent/foundation/config_file.hpp"

#include <mutex>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace tally_agent::config_file {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::mutex& file_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Takes no lock, so the answer may be outdated once it is returned; a change that depends on the
// current content belongs in the callback of update.
std::optional<ojson> read(const fs::path& path) {
  auto object = read_ordered_json_file(path);
  if (!object || !object->is_object()) return std::nullopt;
  return object;
}

bool update(const fs::path& path, const Change& change, WriteOptions options, std::string* error) {
  try {
    std::lock_guard<std::mutex> lock(file_lock());
    std::string parse_error;
    ojson content = ojson::object();
    if (auto existing = read_ordered_json_file(path, &parse_error); existing && existing->is_object()) {
      content = std::move(*existing);
    } else {
      std::error_code ec;
      if (fs::exists(path, ec)) {
        const std::string suffix = "unreadable-" + time_format::utc_compact(time_format::now_epoch());
        // If the old file cannot be moved, the update ends before any write, so its content is not
        // replaced.
        if (!move_aside(path, suffix)) {
          if (error) *error = "config.json is unreadable and could not be moved aside";
          return false;
        }
        log::get_logger(utils::kMainLoggerName)
            .warning("CONFIG_UNREADABLE_MOVED_ASIDE | path=%s suffix=%s", path.string(), suffix);
      }
    }
    // The callback runs with the mutex held and must not call update itself, because the mutex is
    // not recursive. If it throws, the catch below reports the text and nothing is written.
    change(content);
    AtomicWriteOptions write_options;
    write_options.fsync = true;
    write_options.owner_only = true;
    std::string write_error;
    if (!atomic_write_text(path, json_text::indented(content, options.ensure_ascii), write_options, &write_error)) {
      if (error) *error = write_error.empty() ? "write failed" : write_error;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace tally_agent::config_file
