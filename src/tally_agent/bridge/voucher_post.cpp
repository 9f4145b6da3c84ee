/*
 * Posts one voucher to Tally and, with the journal on, keeps a re-delivered command from being
 * written twice. The payload is reduced to an intent with a key, a database row is created or
 * fetched for it, and the state of that row decides whether to replay, refuse or send. The send
 * runs through lane_dispatch, and what is known afterwards is put on the row before the answer
 * goes back. The dividing question throughout is whether the request may have left for Tally: if
 * it provably did not, a retry is allowed, otherwise the row stays unknown until it is read back.
 * The direct path has no row and puts that distinction in its answer alone.
 */
#include "tally_agent/bridge/voucher_post.hpp"

#include <cmath>
#include <stdexcept>

#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/journaled_write.hpp"
#include "tally_agent/bridge/payload_fields.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/common/xml_answer.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_posting.hpp"
#include "tally_agent/tally/transport/import_response.hpp"
#include "tally_agent/tally/transport/tally_transport_result.hpp"

namespace tally_agent {

namespace {

namespace cj = command_journal;
namespace js = journal_state;
using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

using payload_fields::text_of;
using payload_fields::whole_number;

std::string first_present(const ordered_json& payload, std::initializer_list<const char*> keys) {
  return payload_fields::first_text(payload, keys);
}

// Sets neither nothing_sent nor retryable. Callers add them where the branch has established the
// fact; a refusal over an unresolved earlier attempt has to go out without nothing_sent.
CommandResult refusal(std::string_view code, std::string_view message, const std::string& command_id) {
  CommandResult r;
  return r.set("success", false)
      .set("error_code", std::string(code))
      .set("error_message", std::string(message))
      .set("command_id", command_id);
}

// Absent, empty, malformed and non-object text all become an empty object, so a replay can still
// answer from the row's columns.
ordered_json parse_object(const std::optional<std::string>& text) {
  if (!text || text->empty()) return ordered_json::object();
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return ordered_json::object();
  return *parsed;
}

// Absent text and empty text look the same after this call. Where the difference matters, the code
// asks has() instead.
std::string result_text(const CommandResult& result, std::string_view key) { return result.text(key).value_or(""); }

// The answer of a write that was claimed but provably never left for Tally.
CommandResult not_sent_answer(const RequestOutcome& wire, const CommandResult& post, const std::string& command_id) {
  namespace tc = transport;
  // The caller must first have seen reached_wire present and false, because each branch below
  // states that nothing was sent.
  const std::string code = wire.code.value_or("");
  CommandResult r;
  r.set("success", false);
  // Uses the same error code and message as the CIRCUIT_OPEN phase in post_voucher_journaled, so
  // the caller sees one answer whether the refusal came before or after the claim. The timeout
  // branch matches LANE_TIMEOUT in the same way.
  if (code == tc::TALLY_CIRCUIT_OPEN || code == tc::TALLY_GLOBAL_BREAKER_OPEN) {
    r.set("error_code", "TALLY_CIRCUIT_OPEN_PRE_DISPATCH")
        .set("error_message", "Tally is unhealthy (circuit open); the voucher was not sent. Safe to retry.");
  } else if (code == tc::TALLY_LANE_TIMEOUT || code == tc::TALLY_SCHEDULER_TIMEOUT || code == tc::TALLY_GATE_TIMEOUT) {
    r.set("error_code", "TALLY_LANE_TIMEOUT_PRE_DISPATCH")
        .set("error_message", "Tally was busy; the voucher was not sent. Safe to retry.");
  } else if (code == COMPANY_GUARD_FAILED) {
    r.set("error_code", COMPANY_GUARD_FAILED)
        .set("error_message", "The company check refused the write; the voucher was not sent. Safe to retry.");
  } else if (post.error_code() && *post.error_code() == code) {
    // The posting's own check refused it (for example a stock item Tally does not hold).
    r.set("error_code", code).set("error_message", post.text("message").value_or(code));
  } else {
    r.set("error_code", "TALLY_REFUSED_PRE_DISPATCH")
        .set("error_message", "Tally could not take the voucher now; it was not sent. Safe to retry.");
  }
  // Keeps the exact code from the wire, since several of them share one error_code above: a
  // scheduler timeout and a gate timeout both answer as TALLY_LANE_TIMEOUT_PRE_DISPATCH.
  if (!code.empty()) r.set("refusal_code", code);
  return r.set("nothing_sent", true).set("retryable", true).set("command_id", command_id);
}

// One POST_VOUCHER payload as a journal intent: the company, the cloud command id, the
// source, the hashed payload and the post key.
struct PostIntent {
  std::string xml;
  std::string company;
  // Required by the journaled path, which refuses the post when it is empty.
  std::string cloud_id;
  // Taken from voucher_id or source_id, else from the cloud id, so two deliveries under different
  // cloud ids can still share a source.
  std::string source_id;
  // Holds only the company and the XML. A changed timeout, priority or posting_identity therefore
  // does not make a new intent.
  ordered_json hashed;
  std::string hash;
  // The company as the key and the row carry it: "unknown" when none was given, while the hashed
  // payload keeps the empty string.
  std::string company_text;
  std::string key;
};

// Works from the payload alone, without reading the database or the configuration, so that
// post_voucher_journaled and intent_key reach the same key for the same payload.
PostIntent post_intent_of(const ordered_json& payload) {
  PostIntent p;
  p.xml = text_of(payload, "xml");
  p.company = trim_text(text_of(payload, "company"));
  p.cloud_id = text_of(payload, "_connector_command_id");
  p.source_id = first_present(payload, {"voucher_id", "source_id"});
  if (p.source_id.empty()) p.source_id = p.cloud_id;
  // Uses the trimmed company, so spaces around the name do not change the hash.
  p.hashed = {{"company", p.company}, {"xml", p.xml}};
  p.hash = cj::canonical_payload_hash(p.hashed);
  p.company_text = p.company.empty() ? std::string("unknown") : p.company;
  p.key = cj::build_post_idempotency_key(p.company_text, p.source_id, p.hash);
  return p;
}

// Tally's own word that the import wrote nothing: an answer that parses cleanly, created and
// altered nothing (both counts present and 0), and reports an error count above 0 or a line
// error. Tally's error text, else nothing when the answer proves no such thing.
std::optional<std::string> rejected_without_write(const std::string& response) {
  // Each early return below means "not proven", which leads the caller to mark the outcome
  // unknown. Loosening one of them could allow a retry of a voucher that Tally did write.
  if (response.empty()) return std::nullopt;
  pugi::xml_document doc;
  // A true result here means the answer did not load cleanly, hence the return.
  if (load_clean_answer(doc, response)) return std::nullopt;
  const TallyImportResult parsed = parse_import_response(response);
  if (!parsed.parsed || parsed.unreadable_count || parsed.created != 0 || parsed.altered != 0) return std::nullopt;
  // Compares upper-cased element names, so the tag must be passed in upper case.
  auto named = [&](const char* tag) {
    return walk_elements(doc.document_element(), [tag](const pugi::xml_node& n) { return ascii_upper(n.name()) == tag; });
  };
  // A parsed count of 0 does not by itself show that Tally sent the count, so both elements have
  // to be in the document.
  if (!named("CREATED") || !named("ALTERED")) return std::nullopt;
  if (parsed.line_error && !parsed.line_error->empty()) return *parsed.line_error;
  // With both counts 0 and no line error, an error count of 1 gives "ERRORS=1". An error count of
  // 0 gives nothing: an import that reports no error is not a proven rejection.
  if (parsed.errors > 0) return "ERRORS=" + std::to_string(parsed.errors);
  return std::nullopt;
}

}  // namespace

// Lets the batch handler find the row of an item it has just posted. It must go on sharing its
// derivation with post_voucher_journaled.
std::string VoucherPostHandler::intent_key(const ordered_json& payload) { return post_intent_of(payload).key; }

// The verifier may be empty. With read-back on, an accepted voucher then gets no verdict and its
// row ends as unknown. The journal is a reference and must outlive this object.
VoucherPostHandler::VoucherPostHandler(std::shared_ptr<TallyPosting> posting, std::shared_ptr<Database> db,
                                       std::shared_ptr<Config> config, JournaledWrites& journal,
                                       VoucherVerifier verifier)
    : posting_(std::move(posting)),
      db_(std::move(db)),
      config_(std::move(config)),
      journal_(journal),
      verifier_(std::move(verifier)) {}

CommandResult VoucherPostHandler::cmd_post_voucher(const ordered_json& payload) {
  if (cj::post_journal_enabled(config_.get(), db_ != nullptr)) return post_voucher_journaled(payload);
  return cmd_post_voucher_raw(payload);
}

// Builds the answer for a finished row without asking Tally. The row's own columns win over the
// stored JSON, which fills in an empty id or GUID and is the only source of the voucher number.
// The replayed flag is what the batch handler copies into its record.
CommandResult VoucherPostHandler::journal_result_to_response(const DbRow& row) {
  const ordered_json stored = parse_object(row.text("result_json"));
  // A stored number comes back as its JSON text, 42 as "42"; an absent or null value comes back
  // empty.
  auto stored_text = [&](const char* key) -> std::string {
    const auto it = stored.find(key);
    if (it == stored.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  const std::string outcome = row.text("outcome_code").value_or("");
  std::string voucher_id = row.text("tally_master_id").value_or("");
  if (voucher_id.empty()) voucher_id = stored_text("voucher_id");
  std::string guid = row.text("tally_guid").value_or("");
  if (guid.empty()) guid = stored_text("guid");
  CommandResult r;
  return r.set("success", outcome == cj::POSTED_CONFIRMED || outcome == cj::POSTED_NEEDS_REVIEW)
      .set("tally_voucher_id", voucher_id)
      .set("tally_guid", guid)
      .set("tally_voucher_number", stored_text("voucher_number"))
      .set("replayed", true)
      .set("command_id", row.text("command_id").value_or(""));
}

CommandResult VoucherPostHandler::post_voucher_journaled(const ordered_json& payload) {
  const PostIntent given = post_intent_of(payload);
  const std::string& xml = given.xml;
  // This refusal and the one for a missing command id come before the row is created, so they
  // leave no trace in the journal.
  if (xml.empty()) {
    CommandResult r;
    return r.set("success", false).set("error_code", "MISSING_XML").set("error_message", "Voucher XML required");
  }
  const std::string& company = given.company;
  const std::string& cloud_id = given.cloud_id;
  if (cloud_id.empty()) {
    CommandResult r;
    return r.set("success", false)
        .set("error_code", "MISSING_COMMAND_ID")
        .set("error_message", "Durable posting requires the cloud command ID.");
  }
  const ordered_json& hashed = given.hashed;

  CommandIntent intent;
  intent.command_id = cloud_id;
  intent.idempotency_key = given.key;
  intent.operation_type = std::string(cj::OP_POST_VOUCHER);
  intent.company_name = given.company_text;
  intent.company_fingerprint = given.company_text;
  intent.source_id = given.source_id;
  intent.payload_hash = given.hash;
  // Stores the same object the hash was taken from, so the row's payload and hash belong together.
  intent.payload_json = cj::canonical_json(hashed);
  // A repeated intent gets its earlier row back, so the state judged below may come from a
  // previous delivery.
  std::optional<DbRow> row = db_->create_or_get_command(intent);
  if (!row) {
    // This cloud command id already holds another intent (another XML or company): the
    // command's payload changed since its first delivery. Nothing is sent; the stored intent
    // keeps its own state.
    logger().warning(
        "JOURNAL_PAYLOAD_CHANGED command_id=%s — this command id already holds another intent; nothing sent",
        cloud_id);
    journal_.record_deterministic_failure(cloud_id, cj::PAYLOAD_HASH_MISMATCH);
    return refusal(cj::PAYLOAD_HASH_MISMATCH, "Payload changed after intent.", cloud_id)
        .set("nothing_sent", true)
        .set("retryable", false);
  }
  // The same intent can arrive under a new cloud id while its row keeps the first one. From here
  // on the row's id is used, so that updates reach the existing row.
  const std::string cid = row->text("command_id").value_or(cloud_id);

  // Runs at most twice. The first look may rearm a row that failed before dispatch; if the second
  // look finds it failed again, look > 0 turns that into a refusal instead of another round.
  for (int look = 0;; ++look) {
    const std::string state = row->text("state").value_or("");
    // Tested before the quarantine, so a finished voucher is still replayed when its command is
    // quarantined.
    if (state == js::kCompleted) {
      logger().info("JOURNAL_REPLAY_COMPLETED command_id=%s outcome=%s — zero Tally writes", cid,
                    row->text("outcome_code"));
      return journal_result_to_response(*row);
    }
    if (feature_enabled(config_.get(), "poison_quarantine_enabled") && db_->is_command_quarantined(cid)) {
      return refusal("COMMAND_QUARANTINED", "Command quarantined after repeated deterministic failures.", cid);
    }
    // The earlier attempt may have reached Tally, so sending again could create a second voucher.
    // The row is left as it is.
    if (cj::is_unresolved(state)) {
      logger().info("JOURNAL_UNRESOLVED command_id=%s state=%s — not reposting; awaiting reconciliation", cid, state);
      return refusal(cj::POST_OUTCOME_UNKNOWN, "Previous attempt unresolved; awaiting reconciliation.", cid);
    }
    if (state == js::kFailedBeforeDispatch) {
      // A row without retry_allowed counts as not retryable.
      const bool retry = row->integer("retry_allowed").value_or(0) == 1;
      if (!retry || look > 0) {
        const std::string outcome = row->text("outcome_code").value_or(std::string(js::kFailedBeforeDispatch));
        logger().info("JOURNAL_REFUSED_BEFORE_DISPATCH command_id=%s outcome=%s — nothing was sent; not retried", cid,
                      outcome);
        return refusal(outcome,
                       "This voucher was refused before it was sent (" + outcome +
                           ") and may not be retried under the same identity. Nothing was sent to Tally.",
                       cid)
            .set("nothing_sent", true)
            .set("retryable", false);
      }
      // Nothing was sent the last time: run every check again under the same intent.
      logger().info("JOURNAL_REARMED command_id=%s outcome=%s — refused before dispatch earlier, nothing was sent; "
                    "checking again",
                    cid, row->text("outcome_code"));
      // The returned row replaces the old one, so the next look and the later hash check work on
      // the rearmed state.
      row = db_->rearm_command_for_retry(cid);
      if (!row) return refusal(cj::POST_OUTCOME_UNKNOWN, "The journal row of this command disappeared.", cid);
      continue;
    }
    break;
  }

  // Checked before the claim, while nothing has been sent. The row is marked as retryable, so a
  // later delivery can pass through the rearm step above once the right company is open.
  if (auto refused = journal_.verify_active_company(company)) {
    db_->mark_command_failed_before_dispatch(cid, cj::IDENTITY_DRIFT_PRE_WRITE, true);
    return refusal(refused->first, refused->second, cid).set("nothing_sent", true).set("retryable", true);
  }
  // Compares this payload with the hash stored on the row; a row without a hash counts as a
  // mismatch. Retry is off here, because the same row would fail the same way again.
  if (cj::canonical_payload_hash(hashed) != row->text("payload_hash").value_or("")) {
    db_->mark_command_failed_before_dispatch(cid, cj::PAYLOAD_HASH_MISMATCH, false);
    journal_.record_deterministic_failure(cid, cj::PAYLOAD_HASH_MISMATCH);
    return refusal(cj::PAYLOAD_HASH_MISMATCH, "Payload changed after intent.", cid).set("nothing_sent", true);
  }

  // A posting_identity from the caller is taken over only if it is an object. Company and
  // expected_company_guid are then set here, so the caller's values for those two do not survive.
  ordered_json identity = ordered_json::object();
  if (const auto it = payload.find("posting_identity"); it != payload.end() && it->is_object()) identity = *it;
  identity["company"] = company;
  const auto scope_guid = PlatformBridge::scope_company_guid();
  identity["expected_company_guid"] = scope_guid ? ordered_json(*scope_guid) : ordered_json(nullptr);
  // Storing the identity is best effort: a failure is logged and the post goes on.
  try {
    db_->set_command_identity(cid, cj::canonical_json(identity));
  } catch (const std::exception& error) {
    logger().debug("JOURNAL_IDENTITY_NOT_STORED command_id=%s err=%s", cid, error.what());
  }

  // A timeout of 10 becomes 30, 200 stays 200, and the default passed in is 90.
  const long long lane_timeout = std::max(30LL, whole_number(payload, "lane_timeout", 90));
  const long long lane_priority = whole_number(payload, "lane_priority", LANE_PRIORITY_FOREGROUND);
  // Filled by the callback below through its pointer and read after the dispatch. It must stay
  // declared outside the lambda; if the callback does not run, it keeps its initial state.
  RequestOutcome wire;
  const ordered_json post_payload = {{"xml", xml}};
  // The callback is the only place on this path where the voucher is sent. The phases below have
  // to be ruled out before the result is used, since most of them mean there is no answer from
  // Tally.
  const LaneDispatch dispatch = journal_.lane_dispatch(
      cid, cj::OP_POST_VOUCHER, static_cast<double>(lane_timeout),
      [&] { return posting_->post_voucher_for_job(post_payload, &wire); }, static_cast<int>(lane_priority));

  if (dispatch.phase == lane_phase::COMPANY_REFUSED) return journal_.journal_company_refused(cid, dispatch);
  if (dispatch.phase == lane_phase::CIRCUIT_OPEN || dispatch.phase == lane_phase::LANE_TIMEOUT) {
    // Both phases end without a write, so the row may be retried. Only the message differs, to
    // tell an unhealthy Tally from a busy one.
    db_->mark_command_failed_before_dispatch(cid, cj::FAILED_SAFE_TO_RETRY, true);
    if (dispatch.phase == lane_phase::CIRCUIT_OPEN) {
      logger().warning("JOURNAL_CIRCUIT_OPEN command_id=%s — Tally circuit open; no write; safe to retry", cid);
      return refusal("TALLY_CIRCUIT_OPEN_PRE_DISPATCH",
                     "Tally is unhealthy (circuit open); the voucher was not sent. Safe to retry.", cid)
          .set("nothing_sent", true)
          .set("retryable", true);
    }
    logger().warning("JOURNAL_LANE_TIMEOUT command_id=%s — Tally lane busy; no write; safe to retry", cid);
    return refusal("TALLY_LANE_TIMEOUT_PRE_DISPATCH", "Tally was busy; the voucher was not sent. Safe to retry.", cid)
        .set("nothing_sent", true)
        .set("retryable", true);
  }
  // The row now belongs to another worker. It is read for the log only, because marking it here
  // would overwrite the state of a dispatch that may be under way.
  if (dispatch.phase == lane_phase::CLAIM_LOST) {
    const auto now = db_->get_command(cid);
    logger().warning("JOURNAL_CLAIM_LOST command_id=%s state=%s — another worker owns dispatch; not posting", cid,
                     now ? now->text("state") : std::nullopt);
    return refusal(cj::POST_OUTCOME_UNKNOWN, "Concurrent dispatch in progress; awaiting reconciliation.", cid);
  }
  // The exception may have struck after the request went out, so the row becomes unknown rather
  // than failed.
  if (dispatch.phase == lane_phase::WRITE_EXCEPTION) {
    const ordered_json error = {{"type", dispatch.error_kind}, {"message", dispatch.error_message}};
    db_->mark_command_outcome_unknown(cid, cj::POST_OUTCOME_UNKNOWN, false, cj::canonical_json(error));
    return refusal(cj::POST_OUTCOME_UNKNOWN, dispatch.error_message, cid);
  }

  const CommandResult post = dispatch.result.value_or(CommandResult{});
  // reached_wire has three states. Only a present false proves that nothing left; an absent value
  // is treated like a voucher that may have been sent.
  if (wire.reached_wire && !*wire.reached_wire) {
    // Claimed, but refused before anything left for Tally: the row says so and may be retried.
    const auto claimed = db_->get_command(cid);
    // The claim time is copied from the row before mark_command_not_sent changes it, so the
    // evidence keeps it.
    const ordered_json evidence = {{"reason", "REFUSED_BEFORE_WIRE"},
                                   {"code", wire.code.value_or("")},
                                   {"post_error_code", post.error_code().value_or("")},
                                   {"claimed_at", claimed ? claimed->text("dispatched_at").value_or("") : ""}};
    // A company refusal gets the same outcome code as the company check before dispatch; the other
    // refusals count as safe to retry.
    const std::string outcome =
        wire.code == std::string(COMPANY_GUARD_FAILED) ? std::string(cj::IDENTITY_DRIFT_PRE_WRITE)
                                                       : std::string(cj::FAILED_SAFE_TO_RETRY);
    db_->mark_command_not_sent(cid, outcome, cj::canonical_json(evidence));
    logger().warning("JOURNAL_NOT_SENT command_id=%s code=%s — refused before the wire after the claim; nothing sent; "
                     "safe to retry",
                     cid, wire.code);
    return not_sent_answer(wire, post, cid);
  }

  const std::string guid = result_text(post, "guid");
  const std::string voucher_id = result_text(post, "tally_voucher_id");
  const std::string voucher_number = result_text(post, "voucher_number");
  const ordered_json summary = {
      {"success", post.success()}, {"guid", guid}, {"voucher_id", voucher_id}, {"voucher_number", voucher_number}};
  // Recorded before any verification, so if the process stops after this point the row already
  // shows that Tally answered, and with which ids.
  db_->mark_command_response_received(cid, cj::canonical_json(summary));
  // Tally's import answer names only the new voucher's master id (its LASTVCHID), which the
  // posting result repeats as GUID and number. Claiming those would make the read-back find
  // every good post a mismatch, so it is asked by master id and learns the GUID from Tally.
  const std::string answered_guid = guid != voucher_id ? guid : std::string();
  // If Tally's answer gives 815 as the master id and the posting result repeats 815 as the GUID,
  // answered_guid is empty and no GUID is stored.
  if (!answered_guid.empty()) identity["guid"] = answered_guid;
  identity["master_id"] = voucher_id;
  // The number gets the same treatment: 815 is left out and 12 is kept. A real voucher number that
  // happens to equal the master id is left out too.
  if (!voucher_number.empty() && voucher_number != voucher_id) identity["voucher_number"] = voucher_number;
  try {
    db_->set_command_identity(cid, cj::canonical_json(identity));
  } catch (const std::exception& error) {
    logger().debug("JOURNAL_IDENTITY_NOT_STORED command_id=%s err=%s", cid, error.what());
  }

  // Must come before the success branch. Even an accepted voucher may have gone into another
  // company, and completing the row here would settle that doubt without proof.
  const auto uncertain = JournaledWrites::uncertain_company_proofs();
  if (!uncertain.empty()) {
    ordered_json proofs = ordered_json::array();
    for (const auto& p : uncertain) proofs.push_back(p.to_json());
    const ordered_json error = {{"reason", "COMPANY_IDENTITY_UNPROVEN_AFTER_WRITE"},
                                {"proof", proofs},
                                {"guid", guid},
                                {"voucher_id", voucher_id}};
    db_->mark_command_outcome_unknown(cid, cj::POST_OUTCOME_UNKNOWN, false, cj::canonical_json(error));
    CommandResult r;
    return r.set("success", false)
        .set("error_code", cj::POST_OUTCOME_UNKNOWN)
        .set("error_message",
             "The Tally company could not be proven unchanged during this write; awaiting read-back. Do not resend.")
        .set("tally_voucher_id", voucher_id)
        .set("tally_guid", guid)
        .set("command_id", cid);
  }

  if (post.success()) {
    db_->mark_command_verifying(cid);
    if (cj::voucher_readback_enabled(config_.get())) {
      // The verifier gets the stored identity plus the tally_ keys. tally_guid is added only when
      // it is a GUID of its own, since a repeated master id would not match the voucher found.
      ordered_json check = identity;
      check["company"] = company;
      if (!answered_guid.empty()) check["tally_guid"] = answered_guid;
      check["tally_master_id"] = voucher_id;
      const std::optional<CommandResult> verdict = verifier_ ? verifier_(check) : std::nullopt;
      const ordered_json record = verdict ? verdict->json() : ordered_json(nullptr);
      // Confirmation needs both a successful verdict and a verified value of exactly true;
      // anything less falls to the branches below.
      if (verdict && verdict->success() && verdict->get("verified") == true) {
        // The ids found by the read-back replace those of the import answer, which serve only
        // where the verdict names none.
        std::string master_id = verdict->text("tally_master_id").value_or(voucher_id);
        std::string verified_guid = verdict->text("tally_guid").value_or(guid);
        db_->complete_command(cid, {.outcome_code = std::string(cj::POSTED_CONFIRMED),
                                    .tally_master_id = master_id,
                                    .tally_guid = verified_guid,
                                    .result_json = cj::canonical_json(record)});
      } else if (verdict && verdict->get("status") == "NEEDS_REVIEW") {
        db_->complete_command(cid, {.outcome_code = std::string(cj::POSTED_NEEDS_REVIEW),
                                    .tally_master_id = voucher_id,
                                    .tally_guid = guid,
                                    .result_json = cj::canonical_json(record)});
      } else {
        // Tally accepted the voucher but it could not be checked. An unknown row stops a
        // re-delivery from posting it again, while the answer below still reports Tally's success.
        const ordered_json error = {{"reason", "READBACK_UNAVAILABLE_AFTER_POST"}, {"verification", record}};
        db_->mark_command_outcome_unknown(cid, cj::POST_OUTCOME_UNKNOWN, false, cj::canonical_json(error));
      }
    } else {
      // With read-back switched off nothing has verified the voucher, so it is completed as
      // needing review and not as confirmed.
      db_->complete_command(cid, {.outcome_code = std::string(cj::POSTED_NEEDS_REVIEW),
                                  .tally_master_id = voucher_id,
                                  .tally_guid = guid});
    }
  } else if (const auto tally_error = rejected_without_write(result_text(post, "response_xml"))) {
    // Tally's answer itself proves nothing was written: the intent is settled, and a
    // corrected voucher is a new intent.
    const ordered_json proof = {{"reason", "TALLY_REJECTED_NOTHING_WRITTEN"},
                                {"tally_error", *tally_error},
                                {"post_error_code", post.error_code().value_or("")},
                                {"response", utf8_prefix(result_text(post, "response_xml"), 1000)}};
    // The request did reach Tally, so this needs the proof built above and not just a failed
    // answer. The proof is stored with the row as the ground for allowing a retry.
    db_->resolve_command_safe_to_retry(cid, cj::FAILED_SAFE_TO_RETRY, true, "TALLY_REJECTED_NOTHING_WRITTEN",
                                       cj::canonical_json(proof));
    logger().warning("JOURNAL_TALLY_REJECTED command_id=%s error=%s — Tally created nothing; settled safe to retry",
                     cid, *tally_error);
    return CommandResult::failure("TALLY_REJECTED", "Tally rejected the voucher and created nothing: " + *tally_error)
        .set("outcome_code", cj::FAILED_SAFE_TO_RETRY)
        .set("tally_voucher_id", voucher_id)
        .set("tally_guid", guid)
        .set("tally_voucher_number", voucher_number)
        .set("response_xml", utf8_prefix(result_text(post, "response_xml"), 5000))
        .set("command_id", cid);
  } else {
    // The post failed, yet the answer does not prove that nothing was written, so the row stays
    // unknown with the start of the response as evidence.
    const std::string response = result_text(post, "response_xml");
    ordered_json error = {{"response", utf8_prefix(response, 1000)}};
    if (post.error_code()) error["post_error_code"] = *post.error_code();
    db_->mark_command_outcome_unknown(cid, cj::POST_OUTCOME_UNKNOWN, false, cj::canonical_json(error));
  }

  CommandResult answer;
  // Success here is Tally's word on the import, not the state of the row; the batch handler reads
  // the row for that reason.
  answer.set("success", post.success())
      .set("tally_voucher_id", voucher_id)
      .set("tally_guid", guid)
      .set("tally_voucher_number", voucher_number)
      .set("response_xml", utf8_prefix(result_text(post, "response_xml"), 5000))
      .set("command_id", cid);
  // Tests for the presence of response_xml, because result_text would turn a missing answer and an
  // empty one into the same string.
  if (!post.success() && !post.has("response_xml")) {
    // Sent, and Tally gave no answer at all: the voucher may be in the books.
    answer.set("error_code", cj::POST_OUTCOME_UNKNOWN)
        .set("error_message",
             "Tally did not answer after the voucher was sent; it may have been posted. The connector will NOT repost "
             "automatically; it must be read back first.");
  }
  return answer;
}

// Writes no journal row, so the answer is the only account of what happened and the caller has to
// act on it. Exceptions are turned into an answer here, whereas store errors on the journaled path
// mostly pass through to the caller.
CommandResult VoucherPostHandler::cmd_post_voucher_raw(const ordered_json& payload) {
  try {
    const std::string xml = text_of(payload, "xml");
    if (xml.empty()) {
      CommandResult r;
      return r.set("success", false).set("error_code", "MISSING_XML").set("error_message", "Voucher XML required");
    }
    const std::string company = trim_text(text_of(payload, "company"));
    if (auto refused = journal_.verify_active_company(company)) {
      CommandResult r;
      return r.set("success", false)
          .set("error_code", refused->first)
          .set("error_message", refused->second)
          .set("nothing_sent", true)
          .set("retryable", true);
    }
    RequestOutcome wire;
    const CommandResult post = posting_->post_voucher_for_job(ordered_json{{"xml", xml}}, &wire);
    CommandResult answer;
    answer.set("success", post.success())
        .set("tally_voucher_id", result_text(post, "tally_voucher_id"))
        .set("tally_guid", result_text(post, "guid"))
        .set("tally_voucher_number", result_text(post, "voucher_number"))
        .set("response_xml", utf8_prefix(result_text(post, "response_xml"), 5000));
    if (post.success()) return answer;
    // Only a present false allows nothing_sent; an absent value falls through to the check for a
    // missing answer.
    if (wire.reached_wire && !*wire.reached_wire) {
      // Borrowed for its choice of code and message alone. The command id is empty because this
      // path has none, and refusal_code is not carried over.
      const CommandResult not_sent = not_sent_answer(wire, post, "");
      return answer.set("error_code", not_sent.get("error_code"))
          .set("error_message", not_sent.get("error_message"))
          .set("nothing_sent", true)
          .set("retryable", true);
    }
    if (!post.has("response_xml")) {
      answer.set("error_code", cj::POST_OUTCOME_UNKNOWN)
          .set("error_message",
               "Tally did not answer after the voucher was sent; it may have been posted. Read it back before "
               "sending it again.");
    }
    return answer;
  } catch (const std::exception& error) {
    // The exception may come from before or after the send, so the answer makes no claim about
    // nothing_sent or retryable.
    CommandResult r;
    return r.set("success", false).set("error_code", "POST_VOUCHER_ERROR").set("error_message", error.what());
  }
}

}  // namespace tally_agent
