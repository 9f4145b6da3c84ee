/*
 * Carries out Tally master creates and ledger alters so that redelivering a command does not
 * repeat its write. A command either runs its direct executor at once or, when the journal is
 * enabled, works through a database row tied to the cloud command id. On the journaled path the
 * row is created or fetched, a settled row is answered immediately, Tally is read, the executor
 * runs through the lane, and a second read decides the outcome. The row is the shared state: later
 * deliveries of the same id are answered from what it says, so the steps must keep their order.
 */
#include "tally_agent/bridge/master_write.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/journaled_write.hpp"
#include "tally_agent/bridge/master_write_journal.hpp"
#include "tally_agent/bridge/payload_fields.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/bridge/readback_checks.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"

namespace tally_agent {

namespace {

namespace cj = command_journal;
namespace mj = master_write_journal;
namespace js = journal_state;
namespace pf = payload_fields;
using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// Key order is precedence: the first key with non-blank text wins. Create and alter share both
// lists, so the same payload resolves to the same ledger name and parent in either command.
constexpr auto LEDGER_NAME_KEYS = {"ledger_name", "name", "ledgerName", "LEDGERNAME"};
constexpr auto LEDGER_PARENT_KEYS = {"group", "under", "parent", "parent_group"};

// Blank text counts as missing, so the search moves on to the next key. With ledger_name set to
// two spaces and name set to " Cash ", the result is "Cash". An empty result means that no key
// held usable text, which callers turn into a default or a refusal.
std::string first_trimmed(const ordered_json& payload, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string value = trim_text(pf::text_of(payload, key));
    if (!value.empty()) return value;
  }
  return {};
}

// A payload value as the cloud sent it, when present and not empty.
std::optional<ordered_json> present_value(const ordered_json& payload, const char* key) {
  // Only null, an empty string and an empty container count as absent. A zero or a false is a real
  // value and is kept, so an opening balance of 0 still becomes part of the desired state. The
  // JSON type is kept as well, and strings are not trimmed here.
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (it->is_string() && it->get<std::string>().empty()) return std::nullopt;
  if ((it->is_object() || it->is_array()) && it->empty()) return std::nullopt;
  return *it;
}

// Fills `field` from the first source key that holds a value, unless it is already filled.
void take(ordered_json& state, const char* field, const ordered_json& payload, std::initializer_list<const char*> keys) {
  // A field that is already set wins over the payload, and a field with no source value is left
  // out instead of being stored as null. The desired state therefore lists just what the command
  // asks for.
  if (state.contains(field)) return;
  for (const char* key : keys) {
    if (auto value = present_value(payload, key)) {
      state[field] = *value;
      return;
    }
  }
}

std::string capitalised(std::string noun) {
  // The cast to unsigned char is required because toupper has undefined behaviour for negative
  // char values. Only the first byte changes: "stock item" becomes "Stock item".
  if (!noun.empty()) noun[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(noun[0])));
  return noun;
}

// Gives any record value as text for comparisons and journal columns: a string comes back without
// quotes, a number such as 42 as "42", and a missing or null value as an empty string. An absent
// status therefore matches none of the named statuses and falls through to the cautious branches.
std::string record_text(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

ordered_json record_field(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? ordered_json::object() : *it;
}

CommandResult refusal(std::string_view code, std::string message) {
  CommandResult r;
  return r.set("success", false).set("error_code", std::string(code)).set("error_message", std::move(message));
}

CommandResult with_fields(CommandResult r, const ordered_json& fields) {
  for (const auto& [key, value] : fields.items()) r.set(key, value);
  return r;
}

// A read-back record for a lookup that was never asked.
ordered_json unasked_record(std::string_view status, std::string_view reason, const std::string& master_type,
                            const std::string& name, const ordered_json& expected, ordered_json actual) {
  // The record carries the keys that callers read from a real read-back, such as status,
  // comparison and candidate_count, so the same branches handle both. The null ids become empty
  // text in record_text.
  return ordered_json{{"status", status},     {"master_type", master_type},
                      {"master_name", name},  {"master_id", nullptr},
                      {"guid", nullptr},      {"alter_id", nullptr},
                      {"reason_code", reason}, {"candidate_count", 0},
                      {"expected", expected}, {"actual", std::move(actual)},
                      {"comparison", ordered_json::object()}};
}

// Wraps journal writes that are supporting evidence only. A failure is logged at debug level and
// the command goes on, because losing a snapshot must not change the outcome. Do not wrap the
// calls that move the row between states: redelivery depends on those having been stored.
void store_ignoring_failure(const char* what, const std::string& cid, const std::function<void()>& store) {
  try {
    store();
  } catch (const std::exception& error) {
    logger().debug("MASTER_JOURNAL_%s_NOT_STORED command_id=%s err=%s", what, cid, error.what());
  }
}

long long master_lane_timeout(const ordered_json& payload) {
  // The payload may lengthen the wait but not cut it below 30: a lane_timeout of 5 gives 30, 90
  // stays 90, and the fallback is 60.
  return std::max(30LL, pf::whole_number(payload, "lane_timeout", 60));
}

// The journal row of a master intent: created, or the one this command id already holds.
std::optional<DbRow> create_or_get_row(Database& db, const std::string& cloud_id, const std::string& operation,
                                       const std::string& master_type, const std::string& name,
                                       const std::string& company, const ordered_json& hashed,
                                       const ordered_json& desired) {
  // The hash covers the canonical form of the approved content, and it feeds both the idempotency
  // key and the stored payload. Create hashes the desired state, while alter hashes the from-state
  // and the to-state together, so the same target approved against a different starting point
  // counts as a different intent.
  const std::string hash = mj::payload_hash(hashed);
  CommandIntent intent;
  intent.command_id = cloud_id;
  intent.idempotency_key = mj::build_master_idempotency_key(company, operation, master_type, name, hash);
  intent.operation_type = operation;
  intent.company_name = company;
  intent.company_fingerprint = company;
  intent.source_id = name;
  intent.target_type = master_type;
  intent.target_name = name;
  intent.payload_hash = hash;
  intent.payload_json = mj::canonical_json(hashed);
  intent.desired_state_json = mj::canonical_json(desired);
  // A returned optional holds a row, since the empty case throws below. Callers rely on that and
  // dereference it without a check.
  auto row = db.create_or_get_command(intent);
  if (!row) {
    // The command id already holds another intent: its payload changed since it was first
    // delivered. The dispatcher reports the error; nothing is sent.
    throw std::runtime_error("command id " + cloud_id + " already holds another master intent; nothing sent");
  }
  return row;
}

MasterCreateSpec create_spec(std::string operation, std::string master_type, std::string noun, std::string name_field,
                             std::string name, std::string company) {
  // Fills in the identity part only. The caller still has to set the executor, plus the desired
  // state and extra response fields where they apply, before handing the spec to
  // create_master_journaled, which calls the executor without testing it.
  MasterCreateSpec spec;
  spec.operation_type = std::move(operation);
  spec.master_type = std::move(master_type);
  spec.noun = std::move(noun);
  spec.name_field = std::move(name_field);
  spec.name = std::move(name);
  spec.company = std::move(company);
  return spec;
}

// OTHER means that the row was not completed, so the caller must still close it with an outcome of
// its own.
enum class PostWriteVerdict { CONFIRMED, NEEDS_REVIEW, OTHER };

// Completes the row on a post-write read-back that found the master: confirmed when it holds
// the approved state, for review when it differs or Tally holds more than one.
PostWriteVerdict complete_on_verdict(Database& db, const std::string& cid, const ordered_json& post) {
  const std::string status = record_text(post, "status");
  // MATCHED is the one status that confirms a write. The Tally ids go into the row so that a later
  // replay can return them without asking Tally again.
  if (status == "MATCHED") {
    db.complete_command(cid, {.outcome_code = std::string(mj::MASTER_CONFIRMED),
                              .tally_master_id = record_text(post, "master_id"),
                              .tally_guid = record_text(post, "guid"),
                              .result_json = mj::canonical_json(post)});
    return PostWriteVerdict::CONFIRMED;
  }
  // The write went out but the result is not the approved one. The row is still completed, so a
  // redelivery replays the review outcome and does not send the write a second time.
  if (status == "PARTIAL_MATCH" || status == "CONFLICT" || status == "AMBIGUOUS") {
    db.complete_command(cid, {.outcome_code = std::string(mj::MASTER_NEEDS_REVIEW),
                              .tally_master_id = record_text(post, "master_id"),
                              .result_json = mj::canonical_json(post)});
    return PostWriteVerdict::NEEDS_REVIEW;
  }
  // Nothing has been stored at this point. An absent master, an unavailable read or a wrong
  // company means something different for a create than for an alter, so the choice is left to the
  // caller.
  return PostWriteVerdict::OTHER;
}

// Tally already holds the approved state: the row completes without a send.
CommandResult complete_already_matched(Database& db, const std::string& cid, const ordered_json& pre) {
  // Retry is switched off because there is nothing left to do. The ids come from the read made
  // before the write, as no later read takes place on this path.
  db.complete_command_without_dispatch(cid, {.outcome_code = std::string(mj::MASTER_ALREADY_MATCHED),
                                             .retry_allowed = false,
                                             .tally_master_id = record_text(pre, "master_id"),
                                             .tally_guid = record_text(pre, "guid"),
                                             .result_json = mj::canonical_json(pre)});
  CommandResult r;
  return r.set("success", true).set("mode", "already_matched");
}

CommandResult not_wired(std::string_view command_type) {
  return refusal("HANDLER_NOT_WIRED", std::string(command_type) + " has no direct executor on this connector.");
}

}  // namespace

MasterWriteHandler::MasterWriteHandler(std::shared_ptr<Database> db, std::shared_ptr<Config> config,
                                       JournaledWrites& journal, MasterWritePorts ports)
    : db_(std::move(db)), config_(std::move(config)), journal_(journal), ports_(std::move(ports)) {}

std::string MasterWriteHandler::master_company(const ordered_json& payload) {
  return first_trimmed(payload, {"company", "company_name", "tally_company_name"});
}

ordered_json MasterWriteHandler::ledger_desired_state(const ordered_json& payload,
                                                      const std::optional<std::string>& parent) {
  // Fields absent from the payload stay absent here, so the state passed on as the expectation
  // does not mention them. The parent comes in from the caller because create supplies a default
  // group, whereas alter passes none when the payload names none.
  ordered_json state = ordered_json::object();
  if (parent && !parent->empty()) state["parent"] = *parent;
  take(state, "gstin", payload, {"gstin", "gst_number"});
  take(state, "pan", payload, {"pan", "income_tax_number"});
  take(state, "state", payload, {"state", "state_name"});
  take(state, "is_billwise_on", payload, {"is_billwise_on"});
  take(state, "opening_balance", payload, {"opening_balance"});
  return state;
}

CommandResult MasterWriteHandler::master_journal_result_to_response(const DbRow& row, std::string_view name_field) {
  // A completed row is not necessarily a success. Only the confirmed and already-matched outcomes
  // replay as success; a row completed as a conflict, for review or with a failed precondition
  // replays as success false, with the reason in outcome_code. Missing columns become empty text,
  // and the replayed flag tells the caller that this answer came from the journal.
  const std::string outcome = row.text("outcome_code").value_or("");
  CommandResult r;
  return r.set("success", outcome == mj::MASTER_CONFIRMED || outcome == mj::MASTER_ALREADY_MATCHED)
      .set(name_field, row.text("target_name").value_or(""))
      .set("outcome_code", outcome)
      .set("already_exists", outcome == mj::MASTER_ALREADY_MATCHED)
      .set("tally_master_id", row.text("tally_master_id").value_or(""))
      .set("tally_guid", row.text("tally_guid").value_or(""))
      .set("replayed", true)
      .set("command_id", row.text("command_id").value_or(""));
}

CommandResult MasterWriteHandler::run_direct(std::string_view command_type, const ordered_json& payload) {
  // An entry holding an empty function is treated like a missing one, since calling an empty
  // std::function would throw. The executor is handed an object in every case, so it can look up
  // keys without testing the payload type first.
  const auto it = ports_.direct.find(command_type);
  if (it == ports_.direct.end() || !it->second) return not_wired(command_type);
  return it->second(payload.is_object() ? payload : ordered_json::object());
}

// Each generated command makes the same choice: the journaled method when the setting allows it
// and a database exists, otherwise the direct executor with no row and no read-back. A payload
// that is not an object becomes an empty one, which the journaled method then refuses for its
// missing name.
#define MASTER_SELECTOR(method, journaled, type)                                                       \
  CommandResult MasterWriteHandler::method(const ordered_json& payload) {                             \
    if (cj::master_journal_enabled(config_.get(), db_ != nullptr))                                   \
      return journaled(payload.is_object() ? payload : ordered_json::object());                     \
    return run_direct(type, payload);                                                                \
  }
// The type strings are keys into ports_.direct. The journaled methods look up their executor under
// the same keys, so both routes end in the same executor and differ in the checks around it.
MASTER_SELECTOR(cmd_create_ledger, create_ledger_journaled, "CREATE_LEDGER")
MASTER_SELECTOR(cmd_create_group, create_group_journaled, "CREATE_GROUP")
MASTER_SELECTOR(cmd_create_stock_item, create_stock_item_journaled, "CREATE_STOCK_ITEM")
MASTER_SELECTOR(cmd_create_unit, create_unit_journaled, "CREATE_UNIT")
MASTER_SELECTOR(cmd_alter_ledger, alter_ledger_journaled, "ALTER_LEDGER")
#undef MASTER_SELECTOR

MasterExecutor direct_executor_of(const MasterWritePorts& ports, std::string_view type) {
  // The fallback returns the refusal as an ordinary executor result, so callers can invoke what
  // they get without a null test. It captures its own std::string copy of the type because the
  // string_view may point at text that is gone by the time the lane runs the executor.
  const auto it = ports.direct.find(type);
  if (it != ports.direct.end() && it->second) return it->second;
  return [type = std::string(type)](const ordered_json&) { return not_wired(type); };
}

CommandResult MasterWriteHandler::create_ledger_journaled(const ordered_json& payload) {
  MasterCreateSpec spec = create_spec("CREATE_LEDGER", "Ledger", "ledger", "ledger_name", first_trimmed(payload, LEDGER_NAME_KEYS),
                        master_company(payload));
  std::string parent = first_trimmed(payload, LEDGER_PARENT_KEYS);
  // The default goes into the desired state and so into the payload hash: a payload without a
  // group and one that names "Sundry Debtors" count as the same intent. The read-back also checks
  // against this value, while the executor receives the payload as sent, so this default has to
  // agree with what the executor writes.
  if (parent.empty()) parent = "Sundry Debtors";
  spec.desired = ledger_desired_state(payload, parent);
  spec.executor = direct_executor_of(ports_, "CREATE_LEDGER");
  spec.extra_response = {{"group", parent}};
  return create_master_journaled(payload, spec);
}

CommandResult MasterWriteHandler::create_group_journaled(const ordered_json& payload) {
  MasterCreateSpec spec = create_spec("CREATE_GROUP", "Group", "group", "group_name",
                        first_trimmed(payload, {"group_name", "name", "ledger_name"}), master_company(payload));
  // The key order differs from that of ledgers, where "group" comes first. For a payload with
  // group "A" and parent "B", a ledger goes under "A" but a group goes under "B".
  std::string parent = first_trimmed(payload, {"parent", "under", "parent_group", "group"});
  if (parent.empty()) parent = "Primary";
  spec.desired = {{"parent", parent}};
  spec.executor = direct_executor_of(ports_, "CREATE_GROUP");
  spec.extra_response = {{"parent", parent}};
  return create_master_journaled(payload, spec);
}

CommandResult MasterWriteHandler::create_stock_item_journaled(const ordered_json& payload) {
  // Unlike the direct executor, `ledger_name` is no stock item name here.
  MasterCreateSpec spec = create_spec("CREATE_STOCK_ITEM", "StockItem", "stock item", "stock_item_name",
                        first_trimmed(payload, {"stock_item_name", "name", "item_name"}), master_company(payload));
  std::string parent = first_trimmed(payload, {"parent", "under", "stock_group", "group"});
  // As with ledgers, the default becomes part of the hash and of the expected state, so changing
  // it changes the identity of commands whose payload leaves the parent out.
  if (parent.empty()) parent = "Primary";
  spec.desired = {{"parent", parent}};
  take(spec.desired, "base_unit", payload, {"units", "base_unit", "uom"});
  take(spec.desired, "hsn_code", payload, {"hsn", "hsn_code"});
  take(spec.desired, "gst_rate", payload, {"gst_rate"});
  spec.executor = direct_executor_of(ports_, "CREATE_STOCK_ITEM");
  spec.extra_response = {{"parent", parent}};
  return create_master_journaled(payload, spec);
}

CommandResult MasterWriteHandler::create_unit_journaled(const ordered_json& payload) {
  MasterCreateSpec spec = create_spec("CREATE_UNIT", "Unit", "unit", "unit_name",
                        first_trimmed(payload, {"unit_name", "symbol", "name", "unit"}), master_company(payload));
  // A unit has no parent, so no default is supplied and there are no extra response fields. The
  // expectation holds just the formal name and decimal places that the payload provides.
  take(spec.desired, "formal_name", payload, {"formal_name"});
  take(spec.desired, "decimal_places", payload, {"decimal_places"});
  spec.executor = direct_executor_of(ports_, "CREATE_UNIT");
  return create_master_journaled(payload, spec);
}

ordered_json MasterWriteHandler::read_back(const std::string& company, const std::string& master_type,
                                           const std::string& name, const ordered_json& expected,
                                           const std::optional<std::string>& guid) {
  // The quote check comes before the engine is touched, so a refused name causes no request.
  // Before a write, the INVALID_IDENTITY status closes the row for review, whereas the UNAVAILABLE
  // records below allow another try.
  if (!plain_quoted_name(name)) {
    logger().warning("MASTER_READBACK_REFUSED_NAME type=%s — the name holds a quote; nothing sent", master_type);
    return unasked_record("INVALID_IDENTITY", "MASTER_NAME_NOT_PLAIN", master_type, name, expected,
                          ordered_json::object());
  }
  // The engine is fetched at each use and may be null, which is reported as a status and not as an
  // error, so a create or alter stops before it sends anything.
  const auto engine = ports_.readback ? ports_.readback() : nullptr;
  if (!engine) {
    return unasked_record("UNAVAILABLE", "MASTER_READBACK_NOT_WIRED", master_type, name, expected,
                          ordered_json::object());
  }
  // Exceptions are turned into an UNAVAILABLE record because this also runs after the write. If
  // one escaped there, the caller would skip the step that marks the outcome unknown, and the row
  // would stay in its verifying state.
  try {
    return engine->readback(company, master_type, name, expected, guid);
  } catch (const std::exception& error) {
    return unasked_record("UNAVAILABLE", "MASTER_READBACK_FAILED", master_type, name, expected,
                          ordered_json{{"error", error.what()}});
  }
}

ordered_json MasterWriteHandler::prewrite_read_back(const ordered_json& payload, const std::string& company,
                                                 const std::string& master_type, const std::string& name,
                                                 const ordered_json& expected, const std::optional<std::string>& guid) {
  // The whole payload is checked, not just the name, because the executor will be given all of it.
  // The record names the offending field and character so the sender can find them. The read after
  // the write calls read_back directly, as the payload has passed this check by then.
  if (const auto bad = pf::text_xml_cannot_carry(payload)) {
    logger().warning("MASTER_PREWRITE_REFUSED_TEXT type=%s field=%s char=%s — XML cannot carry it; nothing sent",
                     master_type, bad->field, code_point_label(bad->character));
    return unasked_record("INVALID_IDENTITY", "INVALID_MASTER_NAME", master_type, name, expected,
                          ordered_json{{"field", bad->field}, {"character", code_point_label(bad->character)}});
  }
  return read_back(company, master_type, name, expected, guid);
}

std::optional<CommandResult> MasterWriteHandler::settled_answer(std::optional<DbRow>& row, std::string_view operation,
                                                                std::string_view name_field, bool alter) {
  // Decides whether an existing row already answers the command. An empty return means the caller
  // may go on to the checks and the dispatch; a value is the final answer and nothing more may be
  // sent. The row must hold a value on entry and may be replaced here by its rearmed version.
  const std::string cid = row->text("command_id").value_or("");
  // The loop allows one rearm per delivery. On the first look a retryable refusal is rearmed and
  // the new state is examined; if the second look still finds a failed-before-dispatch row, it is
  // refused, so the loop cannot spin.
  for (int look = 0;; ++look) {
    const std::string state = row->text("state").value_or("");
    if (state == js::kCompleted) {
      if (alter) {
        logger().info("MASTER_ALTER_REPLAY_COMPLETED command_id=%s outcome=%s — zero Tally writes", cid,
                      row->text("outcome_code"));
      } else {
        logger().info("MASTER_JOURNAL_REPLAY_COMPLETED command_id=%s op=%s outcome=%s — zero Tally writes", cid,
                      std::string(operation), row->text("outcome_code"));
      }
      return master_journal_result_to_response(*row, name_field);
    }
    // An earlier attempt may have reached Tally without a proven result. Sending again could write
    // the master twice, so the answer stays unknown until reconciliation settles the row.
    if (cj::is_unresolved(state)) {
      if (alter) {
        logger().info("MASTER_ALTER_UNRESOLVED command_id=%s state=%s — not re-altering; awaiting reconciliation",
                      cid, state);
      } else {
        logger().info("MASTER_JOURNAL_UNRESOLVED command_id=%s op=%s state=%s — not recreating; awaiting "
                      "reconciliation",
                      cid, std::string(operation), state);
      }
      return refusal(mj::MASTER_WRITE_UNKNOWN, alter ? "Previous alter attempt unresolved; awaiting reconciliation."
                                                     : "Previous master attempt unresolved; awaiting reconciliation.")
          .set("command_id", cid);
    }
    if (state == js::kFailedBeforeDispatch) {
      // Nothing was sent the last time. A refusal that allows a retry runs every check again
      // under the same intent (the claim needs a PREPARED row); any other stays refused.
      const std::string outcome = row->text("outcome_code").value_or(std::string(js::kFailedBeforeDispatch));
      // A missing retry_allowed value reads as 0, so a row that does not explicitly allow a retry
      // stays refused.
      const bool retry = row->integer("retry_allowed").value_or(0) == 1;
      if (!retry || look > 0) {
        logger().info("MASTER_JOURNAL_REFUSED_BEFORE_DISPATCH command_id=%s outcome=%s — nothing was sent; not retried",
                      cid, outcome);
        return refusal(outcome, "This master write was refused before it was sent (" + outcome +
                                    ") and may not be retried under the same identity. Nothing was sent to Tally.")
            .set("nothing_sent", true)
            .set("retryable", false)
            .set("command_id", cid);
      }
      logger().info("MASTER_JOURNAL_REARMED command_id=%s outcome=%s — nothing was sent; checking again", cid, outcome);
      // The row must be reloaded from the rearm call, as the next pass reads its state again. An
      // empty result means there is no journal record left to protect a send, so the command
      // stops.
      row = db_->rearm_command_for_retry(cid);
      if (!row) return refusal(mj::MASTER_WRITE_UNKNOWN, "The journal row of this command disappeared.");
      continue;
    }
    return std::nullopt;
  }
}

std::optional<CommandResult> MasterWriteHandler::close_dispatch(const std::string& cid, const LaneDispatch& dispatch,
                                                                const DispatchTexts& texts) {
  // Closes the row for every dispatch that did not end in a usable write. A returned value ends
  // the command; an empty one means the executor ran and the caller must now verify the result by
  // reading Tally.
  if (dispatch.phase == lane_phase::COMPANY_REFUSED) return journal_.journal_company_refused(cid, dispatch);
  // In both phases the executor was not run, so the row is marked as failed before dispatch with
  // retry allowed. The next delivery of the same command id then rearms it in settled_answer and
  // repeats the checks.
  if (dispatch.phase == lane_phase::CIRCUIT_OPEN || dispatch.phase == lane_phase::LANE_TIMEOUT) {
    db_->mark_command_failed_before_dispatch(cid, mj::MASTER_ABSENT_SAFE_TO_RETRY, true);
    if (dispatch.phase == lane_phase::CIRCUIT_OPEN) return refusal("TALLY_CIRCUIT_OPEN_PRE_DISPATCH", texts.circuit_open);
    return refusal("TALLY_LANE_TIMEOUT_PRE_DISPATCH", texts.lane_timeout);
  }
  if (dispatch.phase == lane_phase::CLAIM_LOST) {
    // The row is read for the log line only and is deliberately left unchanged: the worker that
    // won the claim owns it, and marking it here could overwrite that worker's result.
    const auto now = db_->get_command(cid);
    const std::optional<std::string> state = now ? now->text("state") : std::nullopt;
    if (texts.alter) {
      logger().warning("MASTER_ALTER_CLAIM_LOST command_id=%s state=%s — another worker owns dispatch", cid, state);
    } else {
      logger().warning("MASTER_JOURNAL_CLAIM_LOST command_id=%s state=%s — another worker owns dispatch; not creating",
                       cid, state);
    }
    return refusal(mj::MASTER_WRITE_UNKNOWN, "Concurrent dispatch in progress; awaiting reconciliation.");
  }
  if (dispatch.phase == lane_phase::WRITE_EXCEPTION) {
    // An exception during the write does not show whether Tally had already applied it. The
    // outcome is therefore recorded as unknown with retry off, not as a failure that could be sent
    // again.
    const ordered_json error = {{"type", dispatch.error_kind}, {"message", dispatch.error_message}};
    db_->mark_command_outcome_unknown(cid, mj::MASTER_WRITE_UNKNOWN, false, mj::canonical_json(error));
    return refusal(mj::MASTER_WRITE_UNKNOWN, dispatch.error_message);
  }
  // Written: the executor's answer is recorded whatever it says; only the read-back decides.
  const CommandResult written = dispatch.result.value_or(CommandResult{});
  const auto code = written.error_code();
  // Only the start of the response XML is stored, cut at 1000 by utf8_prefix, which keeps the
  // journal row small however long the answer is.
  const ordered_json summary = {{"success", written.success()},
                                {"error_code", code ? ordered_json(*code) : ordered_json(nullptr)},
                                {"response_xml", utf8_prefix(written.text("response_xml").value_or(""), 1000)}};
  db_->mark_command_response_received(cid, mj::canonical_json(summary));
  // This follows the recording of the response, so the answer is kept even when the company proof
  // fails. If the open company may have changed during the write, a read-back could look in the
  // wrong place, so the command ends as unknown instead of going on to verification.
  const auto uncertain = JournaledWrites::uncertain_company_proofs();
  if (uncertain.empty()) return std::nullopt;
  ordered_json proofs = ordered_json::array();
  for (const auto& p : uncertain) proofs.push_back(p.to_json());
  const ordered_json error = {{"reason", "COMPANY_IDENTITY_UNPROVEN_AFTER_WRITE"}, {"proof", proofs}};
  db_->mark_command_outcome_unknown(cid, mj::MASTER_WRITE_UNKNOWN, false, mj::canonical_json(error));
  return refusal(mj::MASTER_WRITE_UNKNOWN,
                 "The Tally company could not be proven unchanged during this write; awaiting read-back. Do not resend.");
}

CommandResult MasterWriteHandler::create_master_journaled(const ordered_json& payload, const MasterCreateSpec& spec) {
  const std::string Noun = capitalised(spec.noun);
  // These refusals come before the row is created. They leave no trace in the journal, so a
  // corrected payload can still be sent under the same command id.
  if (spec.name.empty()) return refusal("MISSING_NAME", Noun + " name required");
  if (spec.company.empty()) return refusal("MISSING_COMPANY", "Company name required for durable " + spec.noun + " create");
  const std::string cloud_id = pf::text_of(payload, "_connector_command_id");
  if (cloud_id.empty()) return refusal("MISSING_COMMAND_ID", "Durable master create requires the cloud command ID.");

  // The desired state serves both as the hashed content and as the stored target. Payload keys
  // that do not feed it, such as lane_timeout, can change between deliveries without changing the
  // hash.
  std::optional<DbRow> row = create_or_get_row(*db_, cloud_id, spec.operation_type, spec.master_type, spec.name,
                                               spec.company, spec.desired, spec.desired);
  const std::string cid = row->text("command_id").value_or(cloud_id);
  if (auto settled = settled_answer(row, spec.operation_type, spec.name_field, false)) return *settled;

  // Adds the name and command id to every answer from here on. Passing false leaves out the extra
  // fields such as the parent group, which is done for answers where the master was neither found
  // nor created as asked.
  auto answer = [&](CommandResult r, bool extra = true) {
    r.set(spec.name_field, spec.name);
    if (extra) r = with_fields(std::move(r), spec.extra_response);
    return r.set("command_id", cid);
  };

  if (!cj::master_readback_enabled(config_.get())) {
    // Without read-back neither the absence nor the result could be proven, so nothing is sent.
    // Retry stays allowed: once the setting is enabled, the same command id can run.
    db_->mark_command_failed_before_dispatch(cid, mj::MASTER_WRITE_UNKNOWN, true);
    return answer(refusal("MASTER_READBACK_DISABLED",
                          "Durable master create requires authoritative readback; enable it first."),
                  false);
  }

  // The guid is taken once and used for both reads and for the stored identity, so the check
  // before the write and the one after it are tied to the same company.
  const std::optional<std::string> guid = PlatformBridge::scope_company_guid();
  const ordered_json pre = prewrite_read_back(payload, spec.company, spec.master_type, spec.name, spec.desired, guid);
  store_ignoring_failure("PREWRITE", cid, [&] { db_->set_command_prewrite_state(cid, mj::canonical_json(pre)); });
  const std::string pre_status = record_text(pre, "status");
  // An identical master already in Tally counts as success, which makes a create safe to repeat
  // even when the earlier one was made under another command id.
  if (pre_status == "MATCHED") return answer(complete_already_matched(*db_, cid, pre)).set("already_exists", true)
                                      .set("tally_master_id", record_text(pre, "master_id"));
  // A create does not modify a master that already exists. The row is completed with retry off, so
  // a redelivery gets the stored conflict back, and the comparison shows the reviewer which
  // details differ.
  if (pre_status == "CONFLICT" || pre_status == "PARTIAL_MATCH") {
    db_->complete_command_without_dispatch(cid, {.outcome_code = std::string(mj::MASTER_CONFLICT),
                                                 .retry_allowed = false,
                                                 .tally_master_id = record_text(pre, "master_id"),
                                                 .result_json = mj::canonical_json(pre)});
    return answer(refusal(mj::MASTER_CONFLICT, "A " + spec.noun + " named '" + spec.name +
                                                   "' already exists with different details. Needs review."))
        .set("comparison", record_field(pre, "comparison"));
  }
  if (pre_status == "WRONG_COMPANY") {
    // Nothing was sent and the cause can be put right by opening the proper company, so the same
    // command may be tried again.
    db_->mark_command_failed_before_dispatch(cid, mj::MASTER_IDENTITY_DRIFT, true);
    return answer(
        refusal("COMPANY_CHANGED", "Tally has a different company open. Open the correct company and retry."), false);
  }
  // Only proven absence leads to a create. For example, UNAVAILABLE answers
  // MASTER_PREWRITE_UNAVAILABLE and leaves the row retryable, while AMBIGUOUS answers
  // MASTER_PREWRITE_AMBIGUOUS and closes it for review.
  if (pre_status != "ABSENT_PROVEN") {
    // UNAVAILABLE may be asked again; AMBIGUOUS, INVALID_IDENTITY (and anything unknown) need a person.
    const bool retry = pre_status == "UNAVAILABLE";
    db_->mark_command_failed_before_dispatch(cid, retry ? mj::MASTER_ABSENT_SAFE_TO_RETRY : mj::MASTER_NEEDS_REVIEW,
                                             retry);
    return answer(refusal("MASTER_PREWRITE_" + pre_status,
                          "Could not prove " + spec.noun + " absence (" + pre_status + "); not creating."),
                  false)
        .set("candidate_count", pre.value("candidate_count", 0))
        .set("nothing_sent", true);
  }

  // Records what the write is aimed at before it is sent, so that an attempt with an unknown
  // outcome can later be matched to a company and master. The company guid is null when the scope
  // has none.
  const ordered_json identity = {{"company", spec.company},
                                 {"master_type", spec.master_type},
                                 {"name", spec.name},
                                 {"expected_company_guid", guid ? ordered_json(*guid) : ordered_json(nullptr)}};
  store_ignoring_failure("IDENTITY", cid, [&] { db_->set_command_identity(cid, mj::canonical_json(identity)); });

  // The lambda borrows the spec and the payload by reference, so both must outlive the dispatch.
  // The executor's own answer is not used as proof of the create; that is left to the read below.
  const LaneDispatch dispatch =
      journal_.lane_dispatch(cid, spec.operation_type, static_cast<double>(master_lane_timeout(payload)),
                             [&] { return spec.executor(payload); }, LANE_PRIORITY_FOREGROUND);
  const DispatchTexts texts{"Tally is unhealthy (circuit open); " + spec.noun + " not created. Safe to retry.",
                            "Tally was busy; " + spec.noun + " not created. Safe to retry.", false};
  if (auto closed = close_dispatch(cid, dispatch, texts)) return answer(std::move(*closed), false);

  db_->mark_command_verifying(cid);
  // The same name, expectation and guid are used as before the write, so a change from
  // ABSENT_PROVEN to MATCHED shows that the approved master now exists.
  const ordered_json post = read_back(spec.company, spec.master_type, spec.name, spec.desired, guid);
  store_ignoring_failure("VERIFICATION", cid, [&] { db_->set_command_verification(cid, mj::canonical_json(post)); });
  const std::string post_status = record_text(post, "status");
  // This completes the row for a confirmed or differing master. The branches that follow only
  // build the answer for those two verdicts, while the ones after them must still close the row.
  const PostWriteVerdict verdict = complete_on_verdict(*db_, cid, post);
  if (verdict == PostWriteVerdict::CONFIRMED) {
    CommandResult r;
    r.set("success", true).set("mode", "created_confirmed");
    return answer(std::move(r))
        .set("tally_master_id", record_text(post, "master_id"))
        .set("tally_guid", record_text(post, "guid"));
  }
  if (verdict == PostWriteVerdict::NEEDS_REVIEW) {
    return answer(refusal(mj::MASTER_NEEDS_REVIEW,
                          Noun + " created but stored details differ (" + post_status + "). Needs review."))
        .set("comparison", record_field(post, "comparison"));
  }
  if (post_status == "ABSENT_PROVEN") {
    // The read proved that the create left nothing behind, so a second attempt cannot produce a
    // duplicate. This is the one result after a write that opens the row for retry.
    db_->resolve_command_safe_to_retry(cid, mj::MASTER_ABSENT_SAFE_TO_RETRY, true, "POSTWRITE_ABSENT_PROVEN",
                                       mj::canonical_json(post));
    return answer(refusal(mj::MASTER_ABSENT_SAFE_TO_RETRY, Noun + " not found after create; safe to retry."), false);
  }
  // Reached when the read settled nothing, for instance with UNAVAILABLE or WRONG_COMPANY. The
  // master may exist, so retry is off and the full read-back is kept for reconciliation.
  const ordered_json error = {{"reason", "POSTWRITE_READBACK_" + post_status}, {"verification", post}};
  db_->mark_command_outcome_unknown(cid, mj::MASTER_WRITE_UNKNOWN, false, mj::canonical_json(error));
  return answer(refusal(mj::MASTER_WRITE_UNKNOWN,
                        Noun + " create not confirmed by readback (" + post_status + "); awaiting reconciliation."),
                false);
}

CommandResult MasterWriteHandler::alter_ledger_journaled(const ordered_json& payload) {
  const std::string name = first_trimmed(payload, LEDGER_NAME_KEYS);
  const std::string company = master_company(payload);
  if (name.empty()) return refusal("MISSING_NAME", "Ledger name required");
  if (company.empty()) return refusal("MISSING_COMPANY", "Company name required for durable ledger alter");
  const std::string cloud_id = pf::text_of(payload, "_connector_command_id");
  if (cloud_id.empty()) return refusal("MISSING_COMMAND_ID", "Durable master alter requires the cloud command ID.");
  // The approved from-state is mandatory because the drift check below compares the live ledger
  // with it. An absent or empty one would leave nothing to compare.
  const ordered_json from_state = pf::object(payload, "from_state");
  if (from_state.empty()) {
    return refusal("MISSING_FROM_STATE", "Durable ALTER requires the approved from-state to verify no drift.");
  }
  ordered_json to_state = pf::object(payload, "to_state");
  // An explicit to_state object is used as given, even when empty. Otherwise the target is built
  // from the flat payload fields, and the parent is included only if one was named: a default
  // group here would move the ledger without anyone having asked for it.
  if (!payload.contains("to_state") || !payload["to_state"].is_object()) {
    const std::string parent = first_trimmed(payload, LEDGER_PARENT_KEYS);
    to_state = ledger_desired_state(payload, parent.empty() ? std::nullopt : std::optional<std::string>(parent));
  }
  // Both sides are hashed, so changing either under the same command id counts as a different
  // intent. Only the to-state is stored as the desired result.
  const ordered_json hashed = {{"from", from_state}, {"to", to_state}};
  std::optional<DbRow> row =
      create_or_get_row(*db_, cloud_id, "ALTER_LEDGER", "Ledger", name, company, hashed, to_state);
  const std::string cid = row->text("command_id").value_or(cloud_id);
  if (auto settled = settled_answer(row, "ALTER_LEDGER", "ledger_name", true)) return *settled;

  auto answer = [&](CommandResult r) { return r.set("ledger_name", name).set("command_id", cid); };
  if (!cj::master_readback_enabled(config_.get())) {
    db_->mark_command_failed_before_dispatch(cid, mj::MASTER_WRITE_UNKNOWN, true);
    return answer(refusal("MASTER_READBACK_DISABLED",
                          "Durable master alter requires authoritative readback; enable it first."));
  }

  const std::optional<std::string> guid = PlatformBridge::scope_company_guid();
  // The first read compares against the target, not the from-state. A difference is therefore the
  // normal case for an alter: CONFLICT and PARTIAL_MATCH continue below, while a create stops on
  // them.
  const ordered_json pre = prewrite_read_back(payload, company, "Ledger", name, to_state, guid);
  store_ignoring_failure("PREWRITE", cid, [&] { db_->set_command_prewrite_state(cid, mj::canonical_json(pre)); });
  const std::string pre_status = record_text(pre, "status");
  if (pre_status == "WRONG_COMPANY") {
    db_->mark_command_failed_before_dispatch(cid, mj::MASTER_IDENTITY_DRIFT, true);
    return answer(refusal("COMPANY_CHANGED", "Tally has a different company open. Open the correct company and retry."));
  }
  // An alter must not create a missing ledger. The row is completed, so redelivering the command
  // returns this result even if the ledger is added later; a new command is then needed.
  if (pre_status == "ABSENT_PROVEN") {
    db_->complete_command_without_dispatch(cid, {.outcome_code = std::string(mj::MASTER_PRECONDITION_FAILED),
                                                 .retry_allowed = false,
                                                 .result_json = mj::canonical_json(pre)});
    return answer(refusal(mj::MASTER_PRECONDITION_FAILED, "Cannot alter '" + name + "': ledger not found."));
  }
  // The target is tested before the drift check. A ledger that already holds the target no longer
  // matches the from-state, and checking drift first would turn a finished edit into a
  // precondition failure.
  if (pre_status == "MATCHED") return answer(complete_already_matched(*db_, cid, pre)).set("already_exists", true)
                                      .set("tally_master_id", record_text(pre, "master_id"));
  // The remaining statuses give no reliable view of the current ledger, so nothing is sent. Only
  // UNAVAILABLE may be tried again, as in the create path.
  if (pre_status != "CONFLICT" && pre_status != "PARTIAL_MATCH") {
    const bool retry = pre_status == "UNAVAILABLE";
    db_->mark_command_failed_before_dispatch(cid, retry ? mj::MASTER_ABSENT_SAFE_TO_RETRY : mj::MASTER_NEEDS_REVIEW,
                                             retry);
    return answer(refusal("MASTER_PREWRITE_" + pre_status,
                          "Could not read ledger before alter (" + pre_status + "); not altering."))
        .set("nothing_sent", true);
  }

  // The edit applies only while the ledger still holds the state it was approved against.
  const ordered_json actual = record_field(pre, "actual");
  const auto engine = ports_.readback ? ports_.readback() : nullptr;
  // Suppose the edit moves a ledger from "Sundry Debtors" to "Sundry Creditors". If it still sits
  // under "Sundry Debtors", the from-state matches and the alter goes ahead; if someone has since
  // moved it to a third group, it does not match and the edit is refused.
  const ordered_json from_comparison =
      engine ? engine->compare_master_fields("Ledger", from_state, actual) : ordered_json::object();
  // Without an engine the result is INSUFFICIENT_EVIDENCE, which is not MATCHED, so the alter is
  // refused. Partial agreement is not enough either.
  const std::string drift = engine ? engine->classify_comparison(from_comparison) : "INSUFFICIENT_EVIDENCE";
  if (drift != "MATCHED") {
    // Completed with retry off because the approval itself is out of date: repeating the command
    // cannot help, and a new one with a fresh from-state is required. Both the comparison and the
    // live values are stored to show what changed.
    db_->complete_command_without_dispatch(
        cid, {.outcome_code = std::string(mj::MASTER_PRECONDITION_FAILED),
              .retry_allowed = false,
              .result_json = mj::canonical_json(ordered_json{{"from_comparison", from_comparison}, {"actual", actual}})});
    return answer(refusal(mj::MASTER_PRECONDITION_FAILED,
                          "'" + name + "' has changed since the edit was approved; not applying."))
        .set("from_comparison", from_comparison);
  }

  const ordered_json identity = {{"company", company},
                                 {"master_type", "Ledger"},
                                 {"name", name},
                                 {"op", "ALTER"},
                                 {"expected_company_guid", guid ? ordered_json(*guid) : ordered_json(nullptr)}};
  store_ignoring_failure("IDENTITY", cid, [&] { db_->set_command_identity(cid, mj::canonical_json(identity)); });

  const MasterExecutor executor = direct_executor_of(ports_, "ALTER_LEDGER");
  const LaneDispatch dispatch =
      journal_.lane_dispatch(cid, "ALTER_LEDGER", static_cast<double>(master_lane_timeout(payload)),
                             [&] { return executor(payload); }, LANE_PRIORITY_FOREGROUND);
  // The final true selects the alter wording for the claim-lost log line in close_dispatch. It has
  // no effect on how the row is closed.
  const DispatchTexts texts{"Tally is unhealthy (circuit open); the alter was not applied. Safe to retry.",
                            "Tally was busy; the alter was not applied. Safe to retry.", true};
  if (auto closed = close_dispatch(cid, dispatch, texts)) return answer(std::move(*closed));

  db_->mark_command_verifying(cid);
  // Verification compares against the target, so fields that the to-state does not mention are not
  // part of the expectation.
  const ordered_json post = read_back(company, "Ledger", name, to_state, guid);
  store_ignoring_failure("VERIFICATION", cid, [&] { db_->set_command_verification(cid, mj::canonical_json(post)); });
  const std::string post_status = record_text(post, "status");
  // As in the create path, this call completes the row for the first two verdicts, and the code
  // after them has to close it for the rest.
  const PostWriteVerdict verdict = complete_on_verdict(*db_, cid, post);
  if (verdict == PostWriteVerdict::CONFIRMED) {
    CommandResult r;
    r.set("success", true).set("mode", "altered_confirmed");
    return answer(std::move(r))
        .set("tally_master_id", record_text(post, "master_id"))
        .set("tally_guid", record_text(post, "guid"));
  }
  if (verdict == PostWriteVerdict::NEEDS_REVIEW) {
    return answer(refusal(mj::MASTER_NEEDS_REVIEW,
                          "Ledger altered but stored details differ from target (" + post_status + "). Needs review."))
        .set("comparison", record_field(post, "comparison"));
  }
  // Proven absence also ends here, unlike after a create. The ledger was present before the write,
  // so its disappearance does not show that resending would be harmless, and the outcome stays
  // unknown with retry off.
  const ordered_json error = {{"reason", "POSTWRITE_READBACK_" + post_status}, {"verification", post}};
  db_->mark_command_outcome_unknown(cid, mj::MASTER_WRITE_UNKNOWN, false, mj::canonical_json(error));
  return answer(refusal(mj::MASTER_WRITE_UNKNOWN,
                        "Ledger alter not confirmed by readback (" + post_status + "); awaiting reconciliation."));
}

}  // namespace tally_agent
