/*
 * Remembers which cloud commands were taken on and the highest sequence among them, in memory and
 * in two files. The constructor fills the map and the counter from disk; after that prior answers
 * from memory alone, while record changes memory first and then writes the files. The constructor
 * therefore has to finish its reading before the first record, which replaces the journal file
 * with the map's content.
 */
#include "tally_agent/supervisor/recovery/recovery_command_journal.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"
#include "tally_agent/supervisor/recovery/recovery_verifier.hpp"

namespace tally_agent::recovery {
namespace {
namespace fs = std::filesystem;
}

CommandJournal::CommandJournal(const fs::path& data_dir)
    : journal_path_(recovery_dir(data_dir) / std::string(COMMAND_JOURNAL_FILE)),
      sequence_path_(recovery_dir(data_dir) / std::string(COMMAND_SEQUENCE_FILE)) {
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link also counts as present and takes
  // the unreadable path.
  if (fs::exists(fs::symlink_status(journal_path_, ec))) {
    if (const auto loaded = read_json_object_file(journal_path_)) {
      for (auto it = loaded->begin(); it != loaded->end(); ++it) {
        if (!it.value().is_object()) continue;
        entries_[it.key()] =
            JournaledCommand{member_text(it.value(), "status"), member_text(it.value(), "result_hash")};
      }
    } else if (const auto moved =
                   move_aside(journal_path_, "unreadable-" + time_format::utc_compact(time_format::now_epoch()))) {
      supervisor_logger().warning("RECOVERY_CMD: command journal unreadable - kept as %s", moved->filename().string());
    }
  }
  if (const auto text = read_file_text(sequence_path_)) {
    // Text that is no number counts as 0 and a negative number is raised to 0, so "-5" gives 0 and
    // "7" gives 7.
    highest_sequence_ = std::max<long long>(0, parse_whole_number(*text).value_or(0));
  }
}

std::optional<JournaledCommand> CommandJournal::prior(const std::string& command_id) const {
  const auto it = entries_.find(command_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool CommandJournal::record(const std::string& command_id, const std::string& status, const std::string& result_hash,
                            std::optional<long long> sequence) {
  entries_[command_id] = JournaledCommand{status, result_hash};
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [id, entry] : entries_) doc[id] = {{"status", entry.status}, {"result_hash", entry.result_hash}};
  ensure_private_dir(journal_path_.parent_path());
  AtomicWriteOptions options;
  options.fsync = true;
  bool written = atomic_write_text(journal_path_, json_text::spaced(doc, true), options);
  // With 7 held, a record carrying 7 or 5 leaves the sequence file alone and one carrying 9 raises
  // it.
  if (sequence && *sequence > highest_sequence_) {
    highest_sequence_ = *sequence;
    // The write stands before && so that it is still tried when the journal write has failed.
    written = atomic_write_text(sequence_path_, std::to_string(highest_sequence_), options) && written;
  }
  return written;
}

}  // namespace tally_agent::recovery
