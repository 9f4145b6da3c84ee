// Machine-readable event record of one process role: `events-<role>.jsonl` in the data
// directory, one scrubbed JSON object per line, rotated at 10 MiB (five backups).
// The process owns one EventLog (process_event_log(); tests build their own). Every call is
// thread-safe and none throws; the cleaning functions are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent::event_log {

inline constexpr int kSchema = 1;
inline constexpr std::uintmax_t kMaxBytes = 10'485'760;
inline constexpr int kKeepFiles = 5;
inline constexpr std::size_t kMaxString = 2000;
inline constexpr int kMaxDepth = 12;
// The cloud's agent-token prefix letters (tokens look like "<letters>_..." or "<letters>-...").
inline constexpr std::string_view kAgentTokenPrefixLetters = "wxa";

// The registered secret values and every credential shape the connector knows
// (secret_redaction), as "<redacted>".
std::string redact_secrets(std::string_view text);

// Live secrets of this process (agent token, firm token, API key): whoever loads or changes
// one registers its value, and from then on the value is redacted wherever it appears, in
// event records and in log lines, whatever its form. Values shorter than
// kMinRegisteredSecret characters (after trimming) are ignored; a changed secret keeps its
// old value registered too. Registering also puts the log redaction on the root handlers.
inline constexpr std::size_t kMinRegisteredSecret = 4;
void register_secret(std::string_view value);
// Every registered value in the text replaced by `marker`.
std::string redact_registered(std::string_view text, std::string_view marker = "<redacted>");
// Whether any registered value stands in the text.
bool holds_registered(std::string_view text);
// A log handler that passes records to `inner` with the registered values redacted.
std::shared_ptr<log::Handler> redacting_handler(std::shared_ptr<log::Handler> inner);
// Wraps every root handler that is not yet redacting (test capture handlers are left as
// they are, so a capture scope can still take its own handler off).
void install_log_redaction();
// Credentials, GSTIN, PAN and long digit runs masked; XML-looking text replaced whole; cut to
// kMaxString characters with a note of the original length.
std::string scrub_text(std::string_view text);
// Deep copy with secret keys "<redacted>", bulk keys "<omitted>" and every text scrubbed.
nlohmann::ordered_json scrub(const nlohmann::ordered_json& value, int depth = 0);
// "sha256:" and 16 hex digits of the text's digest; "" for "".
std::string short_hash(std::string_view text);
// Last four characters kept, one '*' for each before; four or fewer become all '*'.
std::string tail4(std::string_view text);

struct EventFields {
  std::string severity = "INFO";
  std::optional<std::string> operation;
  std::optional<std::string> command_id;
  std::optional<double> duration_ms;
  std::optional<std::string> outcome;
  std::optional<std::string> reason_code;
  std::optional<nlohmann::ordered_json> details;
  std::optional<std::string> thread;
};

class EventLog {
 public:
  explicit EventLog(std::shared_ptr<WallClock> wall = system_wall_clock(), std::uintmax_t max_bytes = kMaxBytes);

  // Creates the folder and starts a new process start id and sequence; a failure leaves the
  // log disabled.
  void init(std::string role, std::string version, std::string build_id, const std::filesystem::path& data_dir,
            std::string_view agent_id = "", std::string_view device_id = "");
  // Appends one record; nothing while disabled; serious severities reach the disk first.
  void emit(std::string_view event, const EventFields& fields = {});

  std::string process_start_id() const;
  std::optional<std::filesystem::path> path() const;
  bool enabled() const;

 private:
  void rotate_if_needed();

  std::shared_ptr<WallClock> wall_;
  std::uintmax_t max_bytes_;
  mutable std::mutex mu_;
  std::string role_, version_, build_id_;
  std::filesystem::path path_;
  std::string agent_hash_, device_hash_, start_id_;
  std::int64_t sequence_ = 0;
  bool enabled_ = false;
};

// The last `limit` records of a file; broken lines are skipped, a missing file gives none.
std::vector<nlohmann::ordered_json> read_recent(const std::filesystem::path& path, std::size_t limit = 200);

// The process's log and its short forms.
EventLog& process_event_log();
void init_event_log(std::string role, std::string version, std::string build_id,
                    const std::filesystem::path& data_dir, std::string_view agent_id = "",
                    std::string_view device_id = "");
void emit(std::string_view event, const EventFields& fields = {});
std::string process_start_id();

}  // namespace tally_agent::event_log
