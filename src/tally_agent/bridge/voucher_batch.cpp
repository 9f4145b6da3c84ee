/*
 * Posts the vouchers of one payload in array order, one at a time, and folds the item results into
 * a single answer. The journaled path hands each item to VoucherPostHandler, looks up that item's
 * row in the database, sorts the item into a bucket and derives the batch status from the bucket
 * counts. The direct path calls TallyPosting itself and goes by the answer it gets. Both check the
 * company before the first item, and a refusal there ends the whole batch with nothing sent.
 * Records in the results keep the order of the items.
 */
#include "tally_agent/bridge/voucher_batch.hpp"

#include <exception>
#include <utility>

#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/journaled_write.hpp"
#include "tally_agent/bridge/payload_fields.hpp"
#include "tally_agent/bridge/voucher_post.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/tally_posting.hpp"

namespace tally_agent {

namespace {

namespace cj = command_journal;
namespace js = journal_state;
namespace pf = payload_fields;
using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// A missing or non-array "vouchers" becomes an empty array, so both paths report it as EMPTY_BATCH
// instead of failing on the type.
ordered_json batch_items(const ordered_json& payload) {
  const auto it = payload.find("vouchers");
  return it != payload.end() && it->is_array() ? *it : ordered_json::array();
}

// The journaled path passes an item_id, even an empty one, and its presence also adds the bucket.
// The direct path passes nullopt, so its records carry neither key.
ordered_json missing_xml_record(const std::string& voucher_id, const std::optional<std::string>& item_id) {
  ordered_json r = {{"voucher_id", voucher_id}};
  if (item_id) r["item_id"] = *item_id;
  r["success"] = false;
  r["error_code"] = "MISSING_XML";
  if (item_id) r["bucket"] = batch_bucket::SAFE_FAILED;
  r["error_message"] = "Voucher XML required.";
  return r;
}

ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// The journal and the voucher handler are held by reference, so both must outlive this object.
VoucherBatchHandler::VoucherBatchHandler(std::shared_ptr<TallyPosting> posting, std::shared_ptr<Database> db,
                                         std::shared_ptr<Config> config, JournaledWrites& journal,
                                         VoucherPostHandler& vouchers)
    : posting_(std::move(posting)),
      db_(std::move(db)),
      config_(std::move(config)),
      journal_(journal),
      vouchers_(vouchers) {}

// A payload that is not an object is replaced by an empty one and so ends as EMPTY_BATCH. The
// journaled path uses db_ without testing it, so code that calls that path directly must have
// given a store.
CommandResult VoucherBatchHandler::cmd_post_voucher_batch(const ordered_json& payload) {
  const ordered_json given = payload.is_object() ? payload : ordered_json::object();
  if (cj::post_journal_enabled(config_.get(), db_ != nullptr)) return post_voucher_batch_journaled(given);
  return cmd_post_voucher_batch_raw(given);
}

// The row outranks the answer because the two can differ: when Tally accepts a voucher but the
// read-back gives no verdict, post_voucher_journaled answers success while it marks the row as
// unknown. Such an item has to land in unknown, not in confirmed.
std::string VoucherBatchHandler::classify_batch_item(const CommandResult& answer, const std::optional<DbRow>& row) {
  const std::string outcome = row ? row->text("outcome_code").value_or("") : "";
  const std::string state = row ? row->text("state").value_or("") : "";
  if (outcome == cj::POSTED_CONFIRMED) return batch_bucket::CONFIRMED;
  if (outcome == cj::POSTED_NEEDS_REVIEW) return batch_bucket::NEEDS_REVIEW;
  if (outcome == cj::POST_OUTCOME_UNKNOWN || state == js::kOutcomeUnknown) return batch_bucket::UNKNOWN;
  if (outcome == cj::FAILED_SAFE_TO_RETRY || state == js::kFailedBeforeDispatch) return batch_bucket::SAFE_FAILED;
  // From here the row is absent or settles nothing, so the answer decides.
  if (answer.success()) return batch_bucket::CONFIRMED;
  // An unknown answer must not slip into safe_failed, because the voucher may already be in Tally.
  if (answer.error_code() == std::optional<std::string>(std::string(cj::POST_OUTCOME_UNKNOWN))) {
    return batch_bucket::UNKNOWN;
  }
  // One case that ends here is a command id that already holds another intent: no row is found
  // under this item's key, the answer is PAYLOAD_HASH_MISMATCH and nothing was sent.
  return batch_bucket::SAFE_FAILED;
}

// The order of the tests matters. With 3 items, 2 confirmed and 1 needs_review give COMPLETED; 2
// confirmed and 1 safe_failed give PARTIAL_SUCCESS; 3 safe_failed give FAILED_PRE_DISPATCH. A
// single unknown gives PARTIAL_UNKNOWN whatever the other two are.
std::string VoucherBatchHandler::batch_status(int total, const std::map<std::string, int>& buckets, int dispatched) {
  auto count = [&](const char* bucket) {
    const auto it = buckets.find(bucket);
    return it == buckets.end() ? 0 : it->second;
  };
  if (total == 0) return "FAILED_PRE_DISPATCH";
  if (count(batch_bucket::UNKNOWN) > 0) return "PARTIAL_UNKNOWN";
  if (count(batch_bucket::CONFIRMED) + count(batch_bucket::NEEDS_REVIEW) == total) return "COMPLETED";
  if (dispatched == 0) return "FAILED_PRE_DISPATCH";
  return "PARTIAL_SUCCESS";
}

CommandResult VoucherBatchHandler::post_voucher_batch_journaled(const ordered_json& payload) {
  const ordered_json items = batch_items(payload);
  const ordered_json batch_id = payload.contains("batch_id") ? payload["batch_id"] : ordered_json(nullptr);
  const int total = static_cast<int>(items.size());
  // Gives a batch that stops before its first item the same count keys as the full answer at the
  // end. The caller sets success, status and the error code; results stays empty even when total
  // is above 0.
  auto counts_answer = [&](CommandResult r, int safe_failed) {
    return r.set("batch_id", batch_id)
        .set("total", total)
        .set("confirmed", 0)
        .set("needs_review", 0)
        .set("safe_failed", safe_failed)
        .set("unknown", 0)
        .set("pending", 0)
        .set("posted", 0)
        .set("failed", safe_failed)
        .set("results", ordered_json::array());
  };
  if (items.empty()) {
    CommandResult r;
    r.set("success", false).set("status", "FAILED_PRE_DISPATCH").set("error_code", "EMPTY_BATCH");
    return counts_answer(std::move(r), 0);
  }
  // This check spares a wrong company a refusal per item. It does not replace the check inside
  // each item's post, since the active company can change while the batch runs.
  const std::string company = trim_text(pf::text_of(payload, "company"));
  if (auto refused = journal_.verify_active_company(company)) {
    logger().warning("CONNECTOR_COMPANY_GUARD_BLOCK (batch/journaled) | code=%s expected=%s — blocking %d vouchers",
                     refused->first, company, total);
    CommandResult r;
    r.set("success", false)
        .set("status", "FAILED_PRE_DISPATCH")
        .set("error_code", refused->first)
        .set("error_message", refused->second);
    return counts_answer(std::move(r), total);
  }

  // Serves as the prefix for items without a command id of their own. It has to be the same on
  // re-delivery, or the derived ids change with it.
  std::string batch_command_id = pf::text_of(payload, "_connector_command_id");
  if (batch_command_id.empty()) batch_command_id = pf::text_of(payload, "batch_id");
  const ordered_json batch_timeout = payload.contains("lane_timeout") ? payload["lane_timeout"] : ordered_json(nullptr);

  std::map<std::string, int> buckets = {{batch_bucket::CONFIRMED, 0},
                                        {batch_bucket::NEEDS_REVIEW, 0},
                                        {batch_bucket::SAFE_FAILED, 0},
                                        {batch_bucket::UNKNOWN, 0}};
  int dispatched = 0;
  ordered_json results = ordered_json::array();
  for (std::size_t position = 0; position < items.size(); ++position) {
    // An element that is not an object becomes an empty one and so gets a MISSING_XML record,
    // which keeps one record per item.
    const ordered_json item = items[position].is_object() ? items[position] : ordered_json::object();
    const std::string xml = pf::first_text(item, {"xml", "voucher_xml"});
    const std::string voucher_id = pf::first_text(item, {"voucher_id", "item_id", "source_id"});
    const std::string item_id = pf::text_of(item, "item_id");
    // Such an item gets no journal row and is not counted as dispatched; the loop goes on with the
    // next one.
    if (xml.empty()) {
      results.push_back(missing_xml_record(voucher_id, item_id));
      ++buckets[batch_bucket::SAFE_FAILED];
      continue;
    }
    std::string command_id = pf::text_of(item, "_connector_command_id");
    // An item that names itself by nothing but its place is keyed by that place and its
    // content: another voucher in the same place of a re-delivered batch is another intent,
    // never a replay of the first. The source stays the place alone, as it always was, so a
    // row stored before keeps its key.
    std::string positional_source;
    // With batch command id "b7", an item_id of "v3" gives "b7:v3", and item_id is preferred over
    // voucher_id.
    if (command_id.empty()) {
      if (!item_id.empty() || !voucher_id.empty()) {
        command_id = batch_command_id + ":" + (!item_id.empty() ? item_id : voucher_id);
      } else {
        // In batch "b7" the third item has position 2, so its source is "b7:2" and its command id
        // is "b7:2:" followed by the first 16 characters of the hash.
        positional_source = batch_command_id + ":" + std::to_string(position);
        const ordered_json hashed = {{"company", company}, {"xml", xml}};
        command_id = positional_source + ":" + cj::canonical_payload_hash(hashed).substr(0, 16);
      }
    }
    // The same object goes to post_voucher_journaled and to intent_key below. Changing the
    // company, XML or source fields between those two calls would look up another row than the one
    // the post used.
    ordered_json post = {{"xml", xml},
                         {"company", company},
                         {"voucher_id", voucher_id},
                         {"_connector_command_id", command_id},
                         {"lane_priority", LANE_PRIORITY_BATCH}};
    // Without this, post_intent_of would fall back to the command id as the source, and the
    // content hash inside that id would change the key.
    if (!positional_source.empty()) post["source_id"] = positional_source;
    if (const auto it = item.find("posting_identity"); it != item.end()) post["posting_identity"] = *it;
    // A null timeout on the item counts as not given and yields to the batch's value.
    const auto own_timeout = item.find("lane_timeout");
    post["lane_timeout"] = own_timeout != item.end() && !own_timeout->is_null() ? *own_timeout : batch_timeout;
    // Store errors out of one item's journaled post end the whole batch in the dispatcher; the
    // items before keep their rows.
    const CommandResult answer = vouchers_.post_voucher_journaled(post);
    // The item is judged by its own intent's row alone: a command id that already holds
    // another intent answers with that row's id, and that row says nothing of this voucher.
    const std::optional<DbRow> row = db_->get_command_by_idempotency_key(VoucherPostHandler::intent_key(post));
    const std::string bucket = classify_batch_item(answer, row);
    ++buckets[bucket];
    // An unknown item counts as dispatched because it may have gone out. A replayed confirmed item
    // counts too, although nothing is sent for it this time.
    if (bucket != batch_bucket::SAFE_FAILED) ++dispatched;
    // Success follows the bucket rather than the answer, so an accepted voucher whose row is
    // unknown is reported here as not successful.
    ordered_json record = {{"voucher_id", voucher_id},
                           {"item_id", item_id},
                           {"success", bucket == batch_bucket::CONFIRMED || bucket == batch_bucket::NEEDS_REVIEW},
                           {"bucket", bucket},
                           {"outcome_code", text_or_null(row ? row->text("outcome_code") : std::nullopt)},
                           {"command_id", row ? row->text("command_id").value_or(command_id) : command_id},
                           {"replayed", answer.get("replayed") == true},
                           {"tally_voucher_id", answer.get("tally_voucher_id")},
                           {"tally_guid", answer.get("tally_guid")},
                           {"error_code", answer.get("error_code")}};
    // The key is written only when true. Its absence does not show that something was sent: the
    // quarantine refusal, for example, does not set it.
    if (answer.get("nothing_sent") == true) record["nothing_sent"] = true;
    results.push_back(std::move(record));
  }

  // Each item, including one without XML, has gone into exactly one bucket, so the four counts add
  // up to total.
  const std::string status = batch_status(total, buckets, dispatched);
  const int confirmed = buckets[batch_bucket::CONFIRMED];
  const int needs_review = buckets[batch_bucket::NEEDS_REVIEW];
  const int safe_failed = buckets[batch_bucket::SAFE_FAILED];
  const int unknown = buckets[batch_bucket::UNKNOWN];
  logger().info("CONNECTOR_POST_BATCH_JOURNALED | batch_id=%s total=%d confirmed=%d needs_review=%d safe_failed=%d "
                "unknown=%d status=%s",
                pf::text_of(payload, "batch_id"), total, confirmed, needs_review, safe_failed, unknown, status);
  CommandResult r;
  // With 2 confirmed, 1 needs_review, 1 safe_failed and 1 unknown, posted is 3 and failed is 2.
  // Since failed includes unknown items, it must not be read as the number that can be sent again.
  return r.set("success", status == "COMPLETED")
      .set("status", status)
      .set("batch_id", batch_id)
      .set("total", total)
      .set("confirmed", confirmed)
      .set("needs_review", needs_review)
      .set("safe_failed", safe_failed)
      .set("unknown", unknown)
      .set("pending", 0)
      .set("posted", confirmed + needs_review)
      .set("failed", safe_failed + unknown)
      .set("results", std::move(results));
}

// No journal row is written here, so this path cannot recognise a re-delivered batch.
CommandResult VoucherBatchHandler::cmd_post_voucher_batch_raw(const ordered_json& payload) {
  const ordered_json items = batch_items(payload);
  const ordered_json batch_id = payload.contains("batch_id") ? payload["batch_id"] : ordered_json(nullptr);
  if (items.empty()) {
    CommandResult r;
    return r.set("success", false)
        .set("error_code", "EMPTY_BATCH")
        .set("batch_id", batch_id)
        .set("error_message", "No vouchers supplied in batch.")
        .set("posted", 0)
        .set("failed", 0)
        .set("results", ordered_json::array());
  }
  const std::string company = trim_text(pf::text_of(payload, "company"));
  // A refusal counts all items as failed but lists no records for them.
  if (auto refused = journal_.verify_active_company(company)) {
    logger().warning("CONNECTOR_COMPANY_GUARD_BLOCK (batch) | code=%s expected=%s — blocking %d vouchers",
                     refused->first, company, static_cast<int>(items.size()));
    CommandResult r;
    return r.set("success", false)
        .set("error_code", refused->first)
        .set("error_message", refused->second)
        .set("batch_id", batch_id)
        .set("posted", 0)
        .set("failed", static_cast<int>(items.size()))
        .set("results", ordered_json::array());
  }
  ordered_json results = ordered_json::array();
  int posted = 0;
  for (const auto& entry : items) {
    const ordered_json item = entry.is_object() ? entry : ordered_json::object();
    const std::string voucher_id = pf::text_of(item, "voucher_id");
    const std::string xml = pf::text_of(item, "xml");
    if (xml.empty()) {
      results.push_back(missing_xml_record(voucher_id, std::nullopt));
      continue;
    }
    // The try sits inside the loop so that an exception from one voucher becomes that voucher's
    // record and the remaining ones are still posted.
    try {
      const CommandResult post = posting_->post_voucher_for_job(ordered_json{{"xml", xml}});
      // Prefers the error message, then the plain message; with neither, the record holds null.
      const auto message = post.error_message() ? post.error_message() : post.text("message");
      results.push_back(ordered_json{{"voucher_id", voucher_id},
                                     {"success", post.success()},
                                     {"tally_voucher_id", text_or_null(post.text("tally_voucher_id"))},
                                     {"tally_guid", text_or_null(post.text("guid"))},
                                     {"tally_voucher_number", text_or_null(post.text("voucher_number"))},
                                     {"response_xml", utf8_prefix(post.text("response_xml").value_or(""), 5000)},
                                     {"error_code", text_or_null(post.error_code())},
                                     {"error_message", text_or_null(message)}});
      posted += post.success() ? 1 : 0;
    } catch (const std::exception& error) {
      results.push_back(ordered_json{{"voucher_id", voucher_id},
                                     {"success", false},
                                     {"error_code", "POST_VOUCHER_ERROR"},
                                     {"error_message", error.what()}});
    }
  }
  // Each item adds one record on whichever branch it takes. With 4 items, one without XML, one
  // that throws and two posted, failed is 4 - 2 = 2 and the batch is not a success.
  const int failed = static_cast<int>(results.size()) - posted;
  logger().info("CONNECTOR_POST_BATCH | batch_id=%s vouchers=%d posted=%d failed=%d", pf::text_of(payload, "batch_id"),
                static_cast<int>(items.size()), posted, failed);
  CommandResult r;
  return r.set("success", failed == 0)
      .set("batch_id", batch_id)
      .set("posted", posted)
      .set("failed", failed)
      .set("results", std::move(results));
}

}  // namespace tally_agent
