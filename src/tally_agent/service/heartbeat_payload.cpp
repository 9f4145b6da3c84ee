/*
 * Turns the status record, the truth object and the company profile into the JSON fragments a
 * heartbeat is made of. Nested values of the truth and the profile are read through one helper
 * that answers null for a missing key, so an incomplete document gives null or default fields
 * instead of an exception. The identity request comes before the identity status, which reads the
 * request's company_guid and identity_complete to say why no identity was emitted. No state is
 * kept between calls.
 */
#include "tally_agent/service/heartbeat_payload.hpp"

#include "platform/files.hpp"
#include "platform/host.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/service/status_collector.hpp"
#include "tally_agent/sync/json_truth.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

// Null stands for a missing key, a stored null and a non-object alike, which lets calls be nested
// without checks in between. The value is copied out, so it does not depend on the source object.
ordered_json member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? ordered_json(nullptr) : *it;
}

std::string text_or_empty(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : ""; }

ordered_json utc_or_null(const std::optional<double>& epoch) {
  return epoch ? ordered_json(time_format::utc_seconds_z(*epoch)) : ordered_json(nullptr);
}

}  // namespace

ordered_json heartbeat_company_rows(const TallyStatusRecord& status, const ordered_json& truth) {
  ordered_json rows = ordered_json::array();
  // Only a JSON boolean true counts as reachable; null, 1 or "true" put every row at ERROR.
  const bool reachable = member(member(truth, "connector"), "reachable") == true;
  const std::string active = status.active_company ? trim_text(*status.active_company) : std::string();
  // The fallback to the active company is for an empty list alone: a list that holds only blank
  // names gives no rows.
  if (!status.all_companies.empty()) {
    for (const auto& company : status.all_companies) {
      if (trim_text(company.name).empty()) continue;
      // Both names are trimmed for the comparison, so "Acme " in the list matches an active
      // "Acme". The row itself still carries the name as listed.
      ordered_json caps = !active.empty() && trim_text(company.name) == active ? status.caps : ordered_json::object();
      rows.push_back({{"name", company.name},
                      {"status", reachable ? "READY" : "ERROR"},
                      {"caps", TallyStatusCollector::sanitize_caps(caps)}});
    }
  } else if (!active.empty()) {
    ordered_json caps = status.caps;
    rows.push_back({{"name", active},
                    {"status", reachable ? "READY" : "ERROR"},
                    {"caps", TallyStatusCollector::sanitize_caps(caps)}});
  }
  return rows;
}

std::optional<ordered_json> heartbeat_error_entry(const TallyStatusRecord& status, const ordered_json& truth) {
  const ordered_json error = member(member(truth, "connector"), "last_error_message");
  // The message decides whether there is an entry: a reason code without a message text yields
  // none.
  if (!error.is_string() || error.get<std::string>().empty()) return std::nullopt;
  const ordered_json reason = member(truth, "reason");
  const std::string reason_code = text_or_empty(member(reason, "code"));
  const std::string code = reason_code.empty() ? std::string("TALLY_ERROR") : reason_code;
  // Any code outside these four is retryable, including the TALLY_ERROR used when the reason has
  // no code.
  const bool retryable = code != "PERIOD_LOCKED" && code != "NO_ACTIVE_COMPANY" && code != "COMPANY_MISMATCH" &&
                         code != "POSTING_NOT_ALLOWED";
  ordered_json detail = {{"active_company", member(member(truth, "company"), "active_in_tally")},
                         {"state", member(truth, "state")}};
  // The type is reported only beside an id; an id without a type gives an explicit null.
  if (status.last_request_id) {
    detail["last_request_id"] = *status.last_request_id;
    detail["last_request_type"] = status.last_request_type ? ordered_json(*status.last_request_type) : ordered_json(nullptr);
  }
  return ordered_json{{"code", code},
                      {"kind", "TALLY"},
                      {"retryable", retryable},
                      {"next_action", member(reason, "next_action")},
                      {"message", utf8_prefix(error.get<std::string>(), 500)},
                      {"detail", json_text::spaced(detail)}};
}

ordered_json heartbeat_identity_request(const ordered_json& truth, const ordered_json& profile) {
  const ordered_json active = member(member(truth, "company"), "active_in_tally");
  const std::string identity_status = text_or_empty(member(profile, "identity_status"));
  const bool reachable = member(member(truth, "connector"), "reachable") == true;
  // A guid that is missing or not truthy gives way to company_guid.
  const ordered_json guid = json_truthy(member(profile, "guid")) ? member(profile, "guid") : member(profile, "company_guid");
  // company_name prefers the name active in Tally while name stays the profile's, so the two can
  // differ.
  return {{"company_name", json_truthy(active) ? active : member(profile, "name")},
          {"name", member(profile, "name")},
          {"books_from", member(profile, "books_from")},
          {"financial_year_from", member(profile, "financial_year_from")},
          {"gstin", member(profile, "gstin")},
          {"company_guid", guid},
          {"identity_complete",
           reachable && (identity_status == "MATCHED_EXACT" || identity_status == "MATCHED_NORMALIZED")}};
}

// The first cause that applies wins: a request with neither a GUID nor a complete identity reports
// NO_GUID. NO_BOOKS_DATE is what remains when both are present and still nothing was emitted; the
// date itself is not checked here.
std::string heartbeat_identity_status(const ordered_json& emitted, const ordered_json& request) {
  if (emitted.is_object() && !emitted.empty()) return "EMITTED";
  if (!json_truthy(member(request, "company_guid"))) return "NO_GUID";
  if (member(request, "identity_complete") != true) return "INCOMPLETE_PROFILE";
  return "NO_BOOKS_DATE";
}

ordered_json heartbeat_agent_block(const Config& settings, const AgentFacts& facts) {
  ordered_json agent = build_metadata();
  // A time that cannot be had goes out as null, so the key is present either way.
  agent["installed_at"] = utc_or_null(platform::file_creation_time(facts.identity_file));
  agent["last_updated_at"] = utc_or_null(platform::file_modified_time(facts.executable));
  agent["mode"] = settings.server_mode ? "Server" : "PC";
  const std::string host = platform::host_name();
  agent["hostname"] = host.empty() ? std::string("unknown") : host;
  // A configured label wins over the host name, and "unknown" is used only when both are empty.
  agent["node_label"] = !facts.node_label.empty() ? facts.node_label : host.empty() ? std::string("unknown") : host;
  return agent;
}

}  // namespace tally_agent
