// The journal of the cloud commands this supervisor took on: command id -> {status,
// result_hash} in `recovery/command_journal.json`, written (status STARTED) before the
// command's handler runs and again with its outcome, so a re-delivered command is answered
// from here and never runs twice, whatever became of its result's delivery; beside it the
// highest sequence among them (`recovery/command_sequence`), at or below which no command
// runs. Both are forced to disk. Loaded once; entries are never removed. Used by the
// supervisor's one thread; not locked.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent::recovery {

inline constexpr std::string_view COMMAND_JOURNAL_FILE = "command_journal.json";
inline constexpr std::string_view COMMAND_SEQUENCE_FILE = "command_sequence";

// The status of a command whose handler was started and whose outcome was never recorded (the
// supervisor ended meanwhile).
inline constexpr std::string_view STATUS_STARTED = "STARTED";

struct JournaledCommand {
  std::string status;
  std::string result_hash;
};

class CommandJournal {
 public:
  // Reads the files of `data_dir`'s recovery folder. An unreadable journal counts as empty,
  // but is first moved aside so the record of what already ran is never overwritten.
  explicit CommandJournal(const std::filesystem::path& data_dir);

  std::optional<JournaledCommand> prior(const std::string& command_id) const;
  long long highest_sequence() const { return highest_sequence_; }
  // Stores the entry (and a higher sequence) and rewrites both files; false when either
  // could not be written (the entry is still remembered in this process).
  bool record(const std::string& command_id, const std::string& status, const std::string& result_hash,
              std::optional<long long> sequence);

 private:
  std::filesystem::path journal_path_;
  std::filesystem::path sequence_path_;
  std::map<std::string, JournaledCommand> entries_;
  long long highest_sequence_ = 0;
};

}  // namespace tally_agent::recovery
