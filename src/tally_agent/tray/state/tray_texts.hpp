// The sentences the tray shows a person: the busy text, the Exit question, the update
// question and the update outcomes by code, the repair questions and the repair result. Pure
// functions of their arguments (a missing value is an answer, never an error); thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::tray {

// Where a person downloads the installer again (named in the NO_ROLLBACK_INSTALLER text).
inline constexpr std::string_view DOWNLOAD_SITE_URL = "https://wexel.app/download";

inline constexpr std::string_view BUSY_TEXT =
    "Wexel Connector was in the middle of a job from Halvorine (reading from or sending to Tally) and waited "
    "for it to finish, but it did not finish in time. Nothing was changed.\n\nTry again in a few minutes.";

// The Exit question, saying how the connector comes back: by itself at the next login when
// this user's login autostart entry is on, and always by running `program` again.
std::string exit_confirm_text(bool starts_at_login, std::string_view program);

std::string update_confirm_text(std::string_view new_version, std::string_view running_version);
// The outcome code of an update check (nothing counts as empty) in a person's words.
std::string update_outcome_text(const std::optional<std::string>& outcome, std::string_view running_version);

std::string repair_confirm_text(std::string_view status_report);
std::string repair_pairing_confirm_text(std::string_view firm_id);

// The window text for a repair result record, or nothing when no window is due (no result,
// or a repair asked for remotely).
std::optional<std::string> repair_result_text(const std::optional<nlohmann::ordered_json>& result);

}  // namespace tally_agent::tray
