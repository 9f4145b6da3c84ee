// Structured reading of Tally's answer to an import: counts as numbers, each identifier in
// its own field, and one verdict whether the import was taken. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

inline constexpr std::string_view EMPTY_RESPONSE = "EMPTY_RESPONSE";
inline constexpr std::string_view MALFORMED_RESPONSE = "MALFORMED_RESPONSE";

struct TallyImportResult {
  bool parsed = false;
  // Parsed, every count readable, no ERRORS/EXCEPTIONS above 0 anywhere, no LINEERROR, and
  // something created or altered. Says nothing about whether the voucher really sits in the
  // books.
  bool accepted = false;
  std::int64_t created = 0;
  std::int64_t altered = 0;
  std::int64_t ignored = 0;
  std::int64_t errors = 0;
  std::int64_t exceptions = 0;
  std::optional<std::string> line_error;  // LINEERROR, or the failure code of an unusable answer
  std::optional<std::string> last_voucher_id;  // LASTVCHID
  std::optional<std::string> last_master_id;   // LASTMASTERID
  std::optional<std::string> master_id;        // MASTERID
  std::optional<std::string> guid;             // GUID
  std::optional<std::string> voucher_key;      // VCHKEY
  std::optional<std::string> remote_id;        // REMOTEID
  std::string raw_response;                    // as received
  // The first count tag whose text is not a number ("one"); such an answer is never accepted.
  std::optional<std::string> unreadable_count;

  bool operator==(const TallyImportResult&) const = default;
};

// Reads either answer shape (ENVELOPE/BODY/DATA/IMPORTRESULT or a bare RESPONSE). A blank
// answer gives the failure record with EMPTY_RESPONSE, one that does not parse after
// cleaning (anything outside or after the root element included) MALFORMED_RESPONSE. Counts
// are whole numbers, thousands separators read ("1,000"), decimals truncated. Never fails,
// never logs.
TallyImportResult parse_import_response(std::optional<std::string_view> answer);

}  // namespace tally_agent
