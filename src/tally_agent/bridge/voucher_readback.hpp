// VoucherReadbackEngine: read-only evidence from Tally of whether a voucher the connector
// posted (or may have posted) stands in the expected company's books and matches the approved
// intent. Only a healthy answer from the right company without voucher nodes proves absence;
// a failed, empty, erroneous or unusable read never does. It never posts or re-sends.
// Stateless apart from the Tally client it borrows; any thread may run a read-back (the
// client serialises its exchanges with Tally).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/bridge/readback_checks.hpp"
#include "tally_agent/bridge/voucher_readback_identity.hpp"
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class TallyClient;
struct Config;

enum class VoucherReadbackStatus {
  CONFIRMED,
  NEEDS_REVIEW,
  ABSENT_PROVEN,
  UNAVAILABLE,
  AMBIGUOUS,
  WRONG_COMPANY,
  INVALID_IDENTITY,
};
std::string_view voucher_readback_status_text(VoucherReadbackStatus status);
std::optional<VoucherReadbackStatus> voucher_readback_status_from(std::string_view text);

struct VoucherReadbackResult {
  VoucherReadbackStatus status = VoucherReadbackStatus::UNAVAILABLE;
  std::optional<std::string> master_id;
  std::optional<std::string> guid;
  std::optional<std::string> alter_id;
  std::optional<std::string> voucher_number;
  std::int64_t candidate_count = 0;
  std::optional<std::string> reason_code;
  nlohmann::ordered_json evidence = nlohmann::ordered_json::object();
  std::optional<nlohmann::ordered_json> voucher;

  bool found() const {
    return status == VoucherReadbackStatus::CONFIRMED || status == VoucherReadbackStatus::NEEDS_REVIEW;
  }
  bool proven_absent() const { return status == VoucherReadbackStatus::ABSENT_PROVEN; }
  // The nine keys in field order, `status` as its text.
  nlohmann::ordered_json to_json() const;
};

// The lookup formula: "$GUID = \"<escaped GUID>\"" and/or "$MASTERID = <number>" joined by
// " OR "; nothing without a usable identity. Both ids are trimmed; a master id that is not
// all digits, or a GUID that is not letters, digits and hyphens, gives no filter at all.
using XmlEscapeFunction = std::function<std::string(std::string_view)>;
std::optional<std::string> build_readback_filter(std::string_view guid, std::string_view master_id,
                                                 const XmlEscapeFunction& xml_escape);

// The one collection export of the read-back for this company and filter; with a date
// (YYYYMMDD) the collection is that day's alone.
std::string build_voucher_readback_request(std::string_view company, std::string_view filter,
                                           std::string_view on_date = {});

inline constexpr int VOUCHER_READBACK_TIMEOUT_S = 60;
inline constexpr std::string_view VOUCHER_READBACK_OPERATION = "VOUCHER_READBACK";

class VoucherReadbackEngine {
 public:
  explicit VoucherReadbackEngine(TallyClient& tally) : tally_(tally) {}

  // `expected`: the intent (guid and/or master_id, voucher_type, voucher_date or date, amount
  // or voucher_total, voucher_number, reference, party_ledger or party,
  // expected_inventory_count, inventory_entries, ledger_entries). Without a GUID or master id
  // the voucher is looked up by `own_identity`, the identity its Import carried: only
  // vouchers of that identity count, and an answer holding any other proves nothing. Never
  // throws for a failed read: every failed step is a verdict.
  VoucherReadbackResult readback(const std::string& company, const nlohmann::ordered_json& expected,
                                 const ExpectedCompanyGuid& expected_company_guid = std::nullopt,
                                 const std::optional<VoucherOwnIdentity>& own_identity = std::nullopt);

 private:
  TallyClient& tally_;
};

// VERIFY_VOUCHER with the read-back switched on: the expectation built from the payload, one
// read-back, and the command's answer (CONFIRMED verified; NEEDS_REVIEW found but not
// verified; anything else a failure carrying the engine's reason code).
CommandResult verify_voucher_by_readback(TallyClient& tally, const nlohmann::ordered_json& payload);

// The whole VERIFY_VOUCHER command: with the read-back switched off it touches no Tally and
// answers VERIFICATION_NOT_IMPLEMENTED, never a verified voucher.
CommandResult cmd_verify_voucher(TallyClient& tally, const Config* config, const nlohmann::ordered_json& payload);

}  // namespace tally_agent
