// The journal of cloud commands whose signed result the cloud accepted: command id ->
// {status, result_hash} in `recovery/command_journal.json`, so a re-delivered command is
// answered again without running, and beside it the highest sequence among them
// (`recovery/command_sequence`), below which no command runs. Loaded once; entries are never
// removed. Used by the supervisor's one thread; not locked.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tally_agent::recovery {

inline constexpr std::string_view COMMAND_JOURNAL_FILE = "command_journal.json";
inline constexpr std::string_view COMMAND_SEQUENCE_FILE = "command_sequence";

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
  // Stores the entry (and a higher sequence) and rewrites both files; a failed write leaves
  // the command answered but not remembered on disk.
  void record(const std::string& command_id, const std::string& status, const std::string& result_hash,
              std::optional<long long> sequence);

 private:
  std::filesystem::path journal_path_;
  std::filesystem::path sequence_path_;
  std::map<std::string, JournaledCommand> entries_;
  long long highest_sequence_ = 0;
};

}  // namespace tally_agent::recovery
