// Posting vouchers and creating masters in Tally: one voucher Import with its pre-flight stock
// check, party-ledger remap and truthful reading of Tally's answer, master creation from the
// built-in templates, and the raw send. Borrows the TallyClient (and the store it was given);
// one per client. Every call is thread-safe; the ledger-name cache has its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/company/command_result.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/mapping/party_ledger.hpp"

namespace tally_agent {

class TallyClient;
struct RequestOutcome;

inline constexpr std::string_view IMPORT_PROVEN = "PROVEN";
inline constexpr std::string_view IMPORT_BLOCKED = "BLOCKED";

// What Tally's answer to an import says: PROVEN (code SUCCESS) only for an answer that
// reports something created or altered and no error, exception or line error.
struct ImportClassification {
  std::string state;
  std::string code;
  std::string message;
  std::vector<std::string> evidence;  // the answer's first 200 characters, or "No Response"

  bool proven() const { return state == IMPORT_PROVEN; }
  nlohmann::ordered_json to_json() const;  // {"state", "code", "message", "evidence"}
  bool operator==(const ImportClassification&) const = default;
};

// OFFLINE, EDUCATIONAL_MODE, SECURITY_BLOCKED, PERIOD_OR_DATE_BLOCKED, LINEERROR, SUCCESS or
// UNKNOWN_BLOCK. Pure; never fails.
ImportClassification classify_import_result(std::optional<std::string_view> answer);

// The first non-empty of LASTVCHID, LASTMASTERID, GUID, VCHKEY, MASTERID, REMOTEID (each
// tag's first occurrence only, any letter case, trimmed); empty text when none. Pure.
std::string extract_tally_import_voucher_id(std::optional<std::string_view> answer);

// The pre-flight verdict on a voucher's inventory lines; code and message empty when valid.
struct InventoryCheck {
  bool valid = true;
  std::string code;
  std::string message;
};

struct TallyPostingOptions {
  // The company's ledger names as Tally lists them. Unset: the master reads' ledger list.
  std::function<std::vector<std::string>(const std::string& company)> read_ledger_names;
  // Stores a classification as the company's posting capability. Unset: the company reads'
  // company_post_capability.json in the client's data directory.
  std::function<void(const std::string& company, const ImportClassification&)> record_post_capability;
  std::shared_ptr<WallClock> wall = system_wall_clock();  // call times and cache ages
  int post_timeout_s = 60;
  int master_timeout_s = 30;
};

class TallyPosting {
 public:
  explicit TallyPosting(TallyClient& client, TallyPostingOptions options = {});
  TallyPosting(const TallyPosting&) = delete;
  TallyPosting& operator=(const TallyPosting&) = delete;

  // Sends the voucher Import once through the guarded write: Tally's answer text, or nothing
  // (refused before the wire or not answered; `outcome`, when given, says which). Throws
  // only TallyEncodingError.
  std::optional<std::string> post_voucher(std::string_view xml, const std::optional<std::string>& req_id = std::nullopt,
                                          RequestOutcome* outcome = nullptr);

  // Payload keys: voucher_xml or xml, target_company, request_id or req_id. Never throws;
  // the result says success, or why not (MISSING_XML, a pre-flight code, NO_RESPONSE,
  // TALLY_EXCEPTION, or the classification's code). `outcome`, when given, tells whether the
  // Import reached the wire: a refusal of this adapter (missing XML, pre-flight check) and
  // every lane refusal record reached_wire false; a send records true.
  CommandResult post_voucher_for_job(const nlohmann::ordered_json& payload, RequestOutcome* outcome = nullptr);
  CommandResult post_voucher_for_job(const nlohmann::json& payload);

  // Creates a ledger, group or stock item ("Stock Item", "ledgers", ... any case). Never
  // throws: {success, name, type} or {success: false, error[, code]}.
  CommandResult create_master(std::string_view company, std::string_view master_type, std::string_view name,
                              std::optional<std::string_view> parent = std::nullopt, std::string_view units = "Nos");

  // The caller's XML as it stands (a write still goes through the guard): the answer, or
  // empty text when there is none; `outcome` then says whether the request may have reached
  // Tally (a write that did, unanswered, may have been applied). Throws only
  // TallyEncodingError.
  std::string send_raw_xml(std::string_view xml, int timeout = 120, int retries = 0, bool background = false,
                           RequestOutcome* outcome = nullptr);

  // WEXEL_PARTY_LEDGER_NORMALIZE, read at every posting.
  mapping::PartyRemapMode party_normalize_mode() const;
  // The company's ledger names, cached for WEXEL_PARTY_LEDGER_CACHE_TTL_SEC (default 120 s);
  // only a non-empty list is cached. Throws std::invalid_argument for a TTL that is not a number.
  std::vector<std::string> get_ledger_names_cached(const std::string& company);
  // The XML to send: remapped only in enforce mode; any failure leaves it unchanged.
  std::string maybe_remap_party_ledger(std::string_view xml, const std::optional<std::string>& company,
                                        const std::optional<std::string>& req_id);
  // Every ALLINVENTORYENTRIES.LIST line against the store's stock-item cache; first failure wins.
  InventoryCheck validate_inventory_lines(std::string_view xml, const std::string& company);

 private:
  long long elapsed_ms(double started) const;

  TallyClient& client_;
  TallyPostingOptions options_;
  std::mutex cache_mu_;
  std::map<std::string, std::pair<double, std::vector<std::string>>> ledger_cache_;
};

}  // namespace tally_agent
