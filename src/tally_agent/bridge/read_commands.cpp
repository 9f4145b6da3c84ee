/*
 * Answers the cloud's read commands by asking Tally through the bridge's client and packing what
 * comes back into a CommandResult. register_handlers ties command names to methods, and the bridge
 * then calls them with the command's payload. Each command method runs inside its own try, so a
 * std::exception becomes a failure code instead of reaching the bridge. The two master fetches
 * also upload what they read and answer with the cloud's summary. The raw XML command may carry a
 * write, so it alone tells a request that was never sent from one whose outcome is unknown.
 */
#include "tally_agent/bridge/read_commands.hpp"

#include <chrono>
#include <set>
#include <stdexcept>

#include "platform/host.hpp"
#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/command_payload.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/sync/company_fingerprint.hpp"
#include "tally_agent/sync/master_shapes.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_company_profile.hpp"
#include "tally_agent/tally/tally_masters.hpp"
#include "tally_agent/tally/tally_periods.hpp"
#include "tally_agent/tally/tally_posting.hpp"


namespace tally_agent {

namespace {

using Json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

CommandResult error_answer(std::string_view code, std::string_view message) {
  return CommandResult::failure(code, message);
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A profile member as read, null when the profile lacks it or holds an empty text.
Json profile_member(const Json& profile, const char* key) {
  // On a profile that is not an object, find gives end(), so that case comes out as null too.
  // Values such as 0 or false are not treated as empty and pass through.
  const auto it = profile.find(key);
  if (it == profile.end() || it->is_null()) return nullptr;
  if (it->is_string() && it->get<std::string>().empty()) return nullptr;
  return *it;
}

// Letter case does not count: "Acme Ltd" and "ACME LTD" are the same company, so a different
// spelling of case never refuses a command.
bool same_company(const std::string& a, const std::string& b) { return ascii_lower(a) == ascii_lower(b); }

// The payload's Tally time-out as a whole number of seconds; a value that is none fails the
// command rather than running with a time-out nobody asked for.
int tally_timeout_s(const Json& payload) {
  const auto it = payload.find("timeout");
  // A missing or null timeout is the only case that gets a default; a value that is present but
  // unusable goes on to the throw.
  if (it == payload.end() || it->is_null()) return 120;
  if (it->is_number()) {
    const auto whole = whole_part(it->get<double>());
    // Accepts 1 to 86399, just under a day. 0, -5 and 86400 all fall through to the throw, and the
    // bound also keeps the cast to int from overflowing.
    if (whole && *whole > 0 && *whole < 86400) return static_cast<int>(*whole);
  } else if (it->is_string()) {
    // A number sent as text is taken as well, under the same range: " 45 " is trimmed and gives
    // 45.
    const auto whole = parse_whole_number(trim_text(it->get<std::string>()));
    if (whole && *whole > 0 && *whole < 86400) return static_cast<int>(*whole);
  }
  // Booleans, arrays and objects end here too. fetch_tally_data calls this before it contacts
  // Tally, so the command fails with FETCH_TALLY_DATA_ERROR and nothing is sent.
  throw std::invalid_argument("timeout is not a whole number of seconds: " + it->dump());
}

// The ledgers of the company open in Tally: nothing (with `problem` set) when no company is
// open or the list could not be read, so a failed read never looks like an empty company.
std::optional<std::vector<MasterRecord>> active_company_ledgers(TallyClient& tally, std::string& problem) {
  const auto company = TallyCompanies(tally).get_active_company(true);
  if (!company || company->empty()) {
    problem = "No company open in Tally";
    return std::nullopt;
  }
  auto ledgers = TallyMasters(tally).read_list("Ledger", *company);
  // A company without ledgers returns an empty list and leaves `problem` untouched; only a missing
  // list sets it. Callers must therefore test the optional, not the text.
  if (!ledgers) problem = "The ledger list of '" + *company + "' could not be read from Tally";
  return ledgers;
}

// A write the cloud sent as raw XML reached Tally and no answer came: it may have been
// applied, and only the books can tell; sending it again could apply it twice.
CommandResult write_outcome_unknown(const std::string& company, const std::string& why) {
  logger().warning("FETCH_TALLY_DATA_WRITE_UNANSWERED | company=%s why=%s — the write may have been applied", company,
                   why);
  // The explicit nothing_sent=false is the counterpart of the true that fetch_tally_data sets when
  // the request is known not to have left.
  return CommandResult::failure(command_journal::POST_OUTCOME_UNKNOWN,
                                "Tally did not answer after the write was sent; it may have been applied. Check the "
                                "books before sending it again. Do not resend.")
      .set("nothing_sent", false);
}

}  // namespace

ReadCommands::ReadCommands(PlatformBridge& bridge, std::shared_ptr<CloudClient> cloud)
    : bridge_(bridge), cloud_(std::move(cloud)) {}

// The handlers capture this, so the object has to outlive their registration in the bridge. The
// two tables differ only in whether the method takes the payload.
void ReadCommands::register_handlers() {
  using Plain = CommandResult (ReadCommands::*)();
  using WithPayload = CommandResult (ReadCommands::*)(const Json&);
  const std::pair<const char*, Plain> plain[] = {{"TEST_CONNECTION", &ReadCommands::test_connection},
                                                 {"FETCH_ACTIVE_COMPANY", &ReadCommands::fetch_active_company},
                                                 {"REFRESH_TALLY_STATUS", &ReadCommands::refresh_status},
                                                 {"FETCH_COMPANY_FINGERPRINT", &ReadCommands::fetch_fingerprint},
                                                 {"SYNC_MASTERS", &ReadCommands::sync_masters},
                                                 {"FETCH_LEDGER_MASTERS", &ReadCommands::fetch_ledger_masters}};
  for (const auto& [type, method] : plain) {
    // The init-capture copies the member pointer, since the table is a local that is gone when the
    // command arrives; C++17 also does not let a lambda capture a structured binding directly. The
    // payload is ignored here.
    bridge_.add_handler(type, [this, method = method](const Json&) { return (this->*method)(); });
  }
  const std::pair<const char*, WithPayload> with_payload[] = {
      {"FETCH_TALLY_DATA", &ReadCommands::fetch_tally_data},
      {"FETCH_MASTER_IDENTITY_SET", &ReadCommands::fetch_master_identity},
      {"FETCH_MASTER_DETAIL", &ReadCommands::fetch_master_detail}};
  for (const auto& [type, method] : with_payload) {
    bridge_.add_handler(type, [this, method = method](const Json& payload) { return (this->*method)(payload); });
  }
}

CommandResult ReadCommands::test_connection() {
  try {
    TallyClient& tally = *bridge_.tally_client();
    // The latency covers the reachability test alone; the company lookup further down is not part
    // of it.
    const auto started = std::chrono::system_clock::now();
    const bool reachable = tally.is_running();
    const auto latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now() - started)
                                .count();
    // An unreachable Tally is a failure here, yet it still carries reachable and latency_ms so
    // that the caller can show them.
    if (!reachable) {
      return CommandResult::failure("TALLY_NOT_RUNNING", "Tally is not reachable.")
          .set("reachable", false)
          .set("latency_ms", latency_ms);
    }
    const auto company = TallyCompanies(tally).get_active_company(true);
    return CommandResult::ok()
        .set("reachable", true)
        .set("latency_ms", latency_ms)
        .set("active_company", text_or_null(company));
  } catch (const std::exception& error) {
    return error_answer("CONNECTION_ERROR", error.what());
  }
}

CommandResult ReadCommands::fetch_active_company() {
  try {
    const auto company = TallyCompanies(*bridge_.tally_client()).get_active_company(true);
    // No open company is a success with a null active_company, not a failure.
    return CommandResult::ok().set("active_company", text_or_null(company));
  } catch (const std::exception& error) {
    return error_answer("FETCH_ERROR", error.what());
  }
}

// Unlike test_connection, this reports an unreachable Tally as a success with reachable=false,
// because the status itself is the answer. The company is asked for only when Tally is reachable,
// and is null otherwise.
CommandResult ReadCommands::refresh_status() {
  try {
    TallyClient& tally = *bridge_.tally_client();
    const bool reachable = tally.is_running();
    std::optional<std::string> company;
    if (reachable) company = TallyCompanies(tally).get_active_company(true);
    return CommandResult::ok().set("reachable", reachable).set("active_company", text_or_null(company));
  } catch (const std::exception& error) {
    return error_answer("REFRESH_FAILED", error.what());
  }
}

CommandResult ReadCommands::fetch_fingerprint() {
  try {
    TallyClient& tally = *bridge_.tally_client();
    TallyCompanies companies(tally);
    const auto active = companies.get_active_company(true);
    // The fingerprint describes one company, so it stops here when none is open instead of
    // returning a set of nulls.
    if (!active || active->empty()) return CommandResult::failure("NO_COMPANY", "No company open");
    const std::vector<CompanyListEntry> open = companies.get_companies(true);
    const CompanyProfile profile = TallyCompanyProfile(tally).get_company_profile(*active);
    Json guid = nullptr;
    // The resolver has the first say on the GUID. Only when it gives none does the first entry
    // with exactly the active name serve, this time with letter case counting; if no entry
    // matches, the GUID stays null.
    if (const auto matched = resolve_company_guid(open, *active)) {
      guid = *matched;
    } else {
      for (const auto& entry : open) {
        if (entry.name == *active) {
          guid = entry.guid;
          break;
        }
      }
    }
    // The profile members may each be null. base_currency is a fixed text, not read from Tally,
    // and server_machine is the host this agent runs on.
    return CommandResult::ok()
        .set("tally_company_name", *active)
        .set("tally_company_guid", guid)
        .set("gstin", profile_member(profile, "gstin"))
        .set("pan", profile_member(profile, "pan"))
        .set("books_from", profile_member(profile, "books_from"))
        .set("financial_year_from", profile_member(profile, "financial_year_from"))
        .set("base_currency", "INR")
        .set("server_machine", platform::host_name());
  } catch (const std::exception& error) {
    return error_answer("FINGERPRINT_ERROR", error.what());
  }
}

// Reads the whole ledger list but answers with its size alone; the records are neither kept nor
// sent on. An open company without ledgers gives ledger_count 0, while a failed read gives
// SYNC_ERROR.
CommandResult ReadCommands::sync_masters() {
  try {
    std::string problem;
    const auto ledgers = active_company_ledgers(*bridge_.tally_client(), problem);
    if (!ledgers) return error_answer("SYNC_ERROR", problem);
    return CommandResult::ok().set("ledger_count", ledgers->size());
  } catch (const std::exception& error) {
    return error_answer("SYNC_ERROR", error.what());
  }
}

CommandResult ReadCommands::fetch_ledger_masters() {
  try {
    std::string problem;
    const auto ledgers = active_company_ledgers(*bridge_.tally_client(), problem);
    if (!ledgers) return error_answer("FETCH_ERROR", problem);
    Json out = Json::array();
    for (const auto& ledger : *ledgers) {
      // The answer holds at most MAX_LEDGER_RECORDS ledgers, the first ones in list order, and
      // does not say when it was cut.
      if (out.size() >= MAX_LEDGER_RECORDS) break;
      // Tally's "parent" is sent as "group". A field missing from the record becomes null, so both
      // keys are present in every entry.
      out.push_back({{"name", ledger.value("name", Json(nullptr))}, {"group", ledger.value("parent", Json(nullptr))}});
    }
    return CommandResult::ok().set("ledgers", out);
  } catch (const std::exception& error) {
    return error_answer("FETCH_ERROR", error.what());
  }
}

// The order matters: the payload is checked first, then Tally's load, then the open company, and
// only then is the period guard engaged, so a refused command leaves the guard alone. After that
// come one send and the guard's after call, on success and on failure alike.
CommandResult ReadCommands::fetch_tally_data(const Json& payload) {
  try {
    const std::string xml = command_payload::text(payload, "xml").value_or("");
    if (xml.empty()) return CommandResult::failure("MISSING_XML", "TDL XML required");
    const std::string expected = command_payload::trimmed(payload, "company");
    const int timeout = tally_timeout_s(payload);
    const bool background = command_payload::truthy(payload, "background");
    TallyClient& tally = *bridge_.tally_client();

    if (background) {
      try {
        TallyPressure& pressure = tally.runtime().pressure;
        // Only reads marked as background give way while Tally is cooling; a request without the
        // mark goes on regardless.
        if (pressure.cooling()) {
          // The seconds left are read after the cooling test and may have run down to 0 by then;
          // the floor of 1 keeps the cloud from being told to retry at once.
          const long long left = std::max<long long>(1, pressure.snapshot().seconds_left);
          logger().info(
              "FETCH_TALLY_DATA_DEFERRED | company=%s - Tally is slow or not ready; background read not sent (%ss "
              "left)",
              expected, left);
          return CommandResult::failure("TALLY_SLOW_BACKGROUND_DEFERRED",
                                        "Live Tally read skipped (Tally is slow or not ready) - using cached data.")
              .set("retry_after_seconds", left);
        }
      } catch (const std::exception&) {
        // The pressure test only saves Tally work; without it the read goes ahead.
      }
    }

    TallyCompanies companies(tally);
    if (!expected.empty()) {
      try {
        const auto active = companies.get_active_company(false);
        // Only a definite other name stops the command. With "Acme" expected, "ACME" passes and
        // "Beta" gives COMPANY_CHANGED; no open company, or a test that throws, lets the request
        // go on.
        if (active && !active->empty() && !same_company(*active, expected)) {
          logger().warning("FETCH_TALLY_DATA_WRONG_COMPANY | expected=%s active=%s", expected, *active);
          return CommandResult::failure("COMPANY_CHANGED", "Company changed: expected '" + expected +
                                                               "', Tally has '" + *active + "' open.");
        }
      } catch (const std::exception& error) {
        logger().debug("FETCH_TALLY_DATA_COMPANY_GUARD_SKIP | %s", error.what());
      }
    }

    // Stays empty when no company is known, when the guard returns nothing or when it throws; in
    // those cases the request still goes out and after is not called.
    std::optional<std::string> token;
    PeriodGuard& guard = tally.runtime().period_guard;
    try {
      std::string company = expected;
      // Without a company in the payload, the guard works on whichever one is open in Tally.
      if (company.empty()) company = companies.get_active_company(false).value_or("");
      if (!company.empty()) {
        TallyPeriods periods(tally);
        // Both readers borrow `periods`, which ends with this block, so they are valid only during
        // this call.
        token = guard.before(
            company, xml, [&periods](const std::string& c) { return periods.read_person_period(c); },
            [&periods](const std::string& c) { return periods.read_current_period(c); });
      }
    } catch (const std::exception& error) {
      logger().debug("PERIOD_GUARD_SKIP | %s", error.what());
    }

    std::string answer;
    // Declared outside the try because the catch reads it too: send_raw_xml fills it through the
    // pointer, and it is the only evidence of how far the request got if the call throws.
    RequestOutcome wire;
    // Decides how silence is read later: a read without an answer is a plain failure, while a
    // write may have changed the books.
    const bool writes = is_write(xml);
    try {
      answer = bridge_.posting()->send_raw_xml(xml, timeout, 0, background, &wire);
    } catch (const std::exception& error) {
      // The guard is closed before the error is dealt with. Its own try keeps a failure in after
      // from hiding the send's error.
      try {
        if (token) guard.after(token);
      } catch (const std::exception& after_error) {
        logger().warning("PERIOD_GUARD_AFTER_FAILED | %s", after_error.what());
      }
      // reached_wire has three states, and only a definite false proves that nothing left. Unset
      // counts like true: a write then ends as outcome unknown. A read, or a write known not to
      // have been sent, is thrown on and becomes FETCH_TALLY_DATA_ERROR.
      if (writes && !(wire.reached_wire && !*wire.reached_wire)) return write_outcome_unknown(expected, error.what());
      throw;
    }
    try {
      // Tally has already answered by now, so a failing after is only logged and does not cost the
      // caller the answer.
      if (token) guard.after(token);
    } catch (const std::exception& error) {
      logger().warning("PERIOD_GUARD_AFTER_FAILED | %s", error.what());
    }

    // No exception but no text either: a read fails plainly, a write that never reached the wire
    // says nothing_sent=true with the refusal code, and any other write is reported as outcome
    // unknown.
    if (answer.empty()) {
      if (!writes) return CommandResult::failure("EMPTY_RESPONSE", "Tally returned empty response");
      if (wire.reached_wire && !*wire.reached_wire) {
        return CommandResult::failure("EMPTY_RESPONSE", "Tally returned empty response")
            .set("nothing_sent", true)
            .set("refusal_code", wire.code.value_or(""));
      }
      return write_outcome_unknown(expected, wire.code.value_or("no answer"));
    }
    // Counts characters, not bytes: "é" takes two bytes in UTF-8 but adds one to response_len.
    const std::size_t length = utf8_char_count(answer);
    logger().info("FETCH_TALLY_DATA | company=%s response_len=%d", expected, static_cast<long long>(length));
    // Any non-empty answer is a success here. The text is not examined, so an error that Tally
    // reports inside its XML has to be found by the receiver.
    return CommandResult::ok().set("response_xml", answer).set("response_len", length);
  } catch (const std::exception& error) {
    return error_answer("FETCH_TALLY_DATA_ERROR", error.what());
  }
}

namespace {

// The company test of the master fetches: a Tally that names another company refuses the
// read; one that names none, or a failing test, lets it go on.
std::optional<CommandResult> wrong_company(TallyClient& tally, const std::string& company, const char* tag) {
  // A payload that names no company asks for no test, and Tally is not contacted for one.
  if (company.empty()) return std::nullopt;
  try {
    const auto active = TallyCompanies(tally).get_active_company(false);
    if (active && !active->empty() && !same_company(*active, company)) {
      logger().warning("%s | expected=%s active=%s", tag, company, *active);
      return CommandResult::failure("WRONG_COMPANY",
                                    "expected '" + company + "' but '" + *active + "' is open in Tally");
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The answer of a verification upload: nothing when it went through with a summary.
std::optional<CommandResult> submit_problem(const CloudCall& call) {
  // A failed call is told apart from an answer that is not a JSON object. When this returns
  // nothing, call.answer is set and holds an object, which is what lets the callers dereference it
  // without a further test.
  if (call.failed()) return CommandResult::failure("SUBMIT_FAILED", call.error);
  if (!call.answer || !call.answer->is_object()) {
    return CommandResult::failure("SUBMIT_REJECTED", "verification engine returned non-200");
  }
  return std::nullopt;
}

// Serves the log lines only: a missing or null status reads "None", and a value that is not text
// is dumped as JSON. The command's result carries the cloud's own value instead.
std::string status_text(const Json& summary, const char* key) {
  const auto it = summary.find(key);
  if (it == summary.end() || it->is_null()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// Reads the full list of one master type, shapes each row and uploads them together for
// comparison. The early returns all come before the upload, so the cloud sees either a complete,
// non-empty list or nothing.
CommandResult ReadCommands::fetch_master_identity(const Json& payload) {
  try {
    const std::string master_type = command_payload::trimmed(payload, "master_type");
    if (master_type.empty()) return CommandResult::failure("MISSING_MASTER_TYPE", "master_type is required");
    const std::string company = command_payload::trimmed(payload, "company");
    TallyClient& tally = *bridge_.tally_client();
    if (auto refused = wrong_company(tally, company, "FETCH_MASTER_IDENTITY_WRONG_COMPANY")) return *refused;
    static const std::set<std::string, std::less<>> kinds = {"Group", "Ledger", "StockItem", "Unit", "Currency",
                                                             "VoucherType"};
    // The match is exact, case included: "Ledger" is accepted and "ledger" is refused before the
    // list is read.
    if (kinds.count(master_type) == 0) {
      return CommandResult::failure("UNSUPPORTED_MASTER_TYPE", "master_type '" + master_type + "' not supported");
    }
    const auto rows = TallyMasters(tally).read_list(master_type, company);
    // No list at all means the read failed; an empty list means Tally answered with no rows. The
    // two get different codes, and neither is uploaded.
    if (!rows) return error_answer("FETCH_ERROR", "The " + master_type + " list could not be read from Tally");
    if (rows->empty()) {
      // An empty read is never submitted: the cloud would take every one of its masters as
      // missing from Tally.
      return CommandResult::failure("EMPTY_READ", "Tally returned 0 masters — not submitted (fail-closed)");
    }
    Json shaped = Json::array();
    for (const auto& row : *rows) shaped.push_back(normalize_tally_master(master_type, row));
    const CloudCall call = cloud_->submit_master_identity(company, master_type, shaped);
    if (auto problem = submit_problem(call)) return *problem;
    // A reference into `call`, which must therefore stay alive until the result is built.
    const Json& summary = *call.answer;
    const std::string status = status_text(summary, "status");
    logger().info("FETCH_MASTER_IDENTITY_DONE | company=%s type=%s count=%d status=%s", company, master_type,
                  static_cast<long long>(shaped.size()), status);
    // The command succeeds once the cloud has answered with a summary, whatever verdict it holds;
    // the verdict travels in status and result.
    return CommandResult::ok()
        .set("count", shaped.size())
        .set("status", summary.value("status", Json(nullptr)))
        .set("result", summary);
  } catch (const std::exception& error) {
    return error_answer("FETCH_ERROR", error.what());
  }
}

CommandResult ReadCommands::fetch_master_detail(const Json& payload) {
  try {
    const std::string master_type = command_payload::trimmed(payload, "master_type");
    const std::string master_name = command_payload::trimmed(payload, "master_name");
    // The detail read is for a single master, so its type and name are both required before Tally
    // is contacted.
    if (master_type.empty() || master_name.empty()) {
      return CommandResult::failure("MISSING_MASTER_ARGS", "master_type and master_name are required");
    }
    const std::string company = command_payload::trimmed(payload, "company");
    TallyClient& tally = *bridge_.tally_client();
    if (auto refused = wrong_company(tally, company, "FETCH_MASTER_DETAIL_WRONG_COMPANY")) return *refused;
    const MasterRecord row = TallyMasters(tally).get_master_detail(company, master_type, master_name);
    // Shaped also when empty: the cloud takes missing fields as not comparable.
    const Json detail = normalize_tally_master_detail(master_type, row);
    const CloudCall call = cloud_->submit_master_detail(company, master_type, master_name, detail);
    if (auto problem = submit_problem(call)) return *problem;
    const Json& result = *call.answer;
    logger().info("FETCH_MASTER_DETAIL_DONE | company=%s type=%s name=%s status=%s", company, master_type,
                  master_name, status_text(result, "comparison_status"));
    // The cloud's comparison_status is passed on under the name status, null when absent, and the
    // full summary goes along as result.
    return CommandResult::ok().set("status", result.value("comparison_status", Json(nullptr))).set("result", result);
  } catch (const std::exception& error) {
    return error_answer("FETCH_ERROR", error.what());
  }
}

}  // namespace tally_agent
