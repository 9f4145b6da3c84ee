// The repair journal: each credential-only repair's progress through a fixed state machine,
// kept in `recovery/repair_journal.json` (written whole, forced to disk, renamed), so that a
// repair interrupted by a supervisor restart or a reboot resumes from its recorded state. No
// record ever holds a token. Used by the supervisor's one thread; not locked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::recovery {

inline constexpr std::string_view REPAIR_JOURNAL_FILE = "repair_journal.json";

namespace repair_states {
inline constexpr std::string_view RECEIVED = "RECEIVED";
inline constexpr std::string_view SAFE_MODE = "SAFE_MODE";
inline constexpr std::string_view REQUESTING_CREDENTIAL = "REQUESTING_CREDENTIAL";
inline constexpr std::string_view CREDENTIAL_RECEIVED = "CREDENTIAL_RECEIVED";
inline constexpr std::string_view ACTIVATED = "ACTIVATED";
inline constexpr std::string_view RESTARTING = "RESTARTING";
inline constexpr std::string_view VERIFYING = "VERIFYING";
inline constexpr std::string_view SUCCEEDED = "SUCCEEDED";
inline constexpr std::string_view PARTIAL = "PARTIAL";
inline constexpr std::string_view FAILED = "FAILED";
inline constexpr std::string_view ESCALATED = "ESCALATED";
}  // namespace repair_states

// The phase a PARTIAL record failed in (its `failed_phase` member).
namespace repair_phases {
inline constexpr std::string_view CREDENTIAL = "CREDENTIAL";
inline constexpr std::string_view RESTART = "RESTART";
inline constexpr std::string_view VERIFY = "VERIFY";
}  // namespace repair_phases

namespace resume_actions {
inline constexpr std::string_view REQUEST_CREDENTIAL = "REQUEST_CREDENTIAL";
inline constexpr std::string_view ROTATE_FRESH = "ROTATE_FRESH";
inline constexpr std::string_view RESTART_AND_VERIFY = "RESTART_AND_VERIFY";
inline constexpr std::string_view VERIFY = "VERIFY";
inline constexpr std::string_view DONE = "DONE";
}  // namespace resume_actions

bool is_legal_repair_transition(std::string_view from, std::string_view to);
bool is_terminal_repair_state(std::string_view state);

// What a resumed run must do. A PARTIAL record resumes at the phase that failed: a failed
// reissue or swap asks for a credential again, a failed restart restarts, a failed
// verification verifies (records without `failed_phase` are read by their `error`).
std::string resume_action(const std::optional<nlohmann::ordered_json>& record);

// A record, or why the operation failed ("unknown repair id ...", "illegal transition A -> B",
// or the write failure); a failed operation changes nothing, in memory or on disk.
struct RepairJournalResult {
  std::optional<nlohmann::ordered_json> record;
  std::string error;
  bool ok() const { return record.has_value(); }
};

class RepairJournal {
 public:
  // Reads the file once; a missing or unreadable file, or one without an object, is empty.
  explicit RepairJournal(std::filesystem::path path);

  std::optional<nlohmann::ordered_json> get(const std::string& repair_id) const;
  // The existing record unchanged (nothing written), or a new one in RECEIVED.
  RepairJournalResult start(const std::string& repair_id, const std::string& command_id);
  // Moves the record to `target` (a legal move only) and sets `members` (an object) in it.
  RepairJournalResult advance(const std::string& repair_id, std::string_view target,
                              const nlohmann::ordered_json& members = nlohmann::ordered_json::object());

  const std::filesystem::path& path() const { return path_; }

 private:
  bool write(const nlohmann::ordered_json& doc, std::string* error) const;

  std::filesystem::path path_;
  nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
};

}  // namespace tally_agent::recovery
