// Upload routes of the cloud client: voucher batches, master batches, the company profile,
// single vouchers with the offline queue, and the governor check.
#include <algorithm>
#include <cmath>
#include <map>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/cloud/cloud_client_internal.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/vouchers/voucher_record.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// Timeouts in seconds, one per kind of upload.
constexpr double kBatchTimeoutS = 120;
constexpr double kMasterTimeoutS = 60;
constexpr double kProfileTimeoutS = 30;
constexpr double kGovernorTimeoutS = 60;
constexpr double kVoucherTimeoutS = 30;
// Passed to get_queued_items on each process_offline_queue call. The loop there does not come back
// for more rows, so a longer queue takes several calls.
constexpr int kOfflineBatch = 50;

// Reads a member as text without throwing on its type: absent or null gives "", a string its
// content, and anything else its JSON, so the number 42 gives "42". On a document that is not an
// object, find() matches nothing and the result is "".
std::string text_of(const ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : json_text::compact(*it);
}

int count_of(const ordered_json& list) { return list.is_array() ? static_cast<int>(list.size()) : 0; }

// Why a 200 answer to a batch of `sent` vouchers says they were not all stored, or nothing
// when it does not say so: an explicit false "stored" or "ok", or a "received" count below
// the batch. A body without such fields (or no JSON at all) is the plain acknowledgement.
std::optional<std::string> storing_denied(const std::string& body, int sent) {
  const auto doc = cloud_detail::parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Only a real boolean false counts. A 0 or the text "false" is passed over, and so is true,
  // which still leaves the `received` count to be checked.
  for (const char* flag : {"stored", "ok"}) {
    const auto it = doc->find(flag);
    if (it != doc->end() && it->is_boolean() && !it->get<bool>()) {
      return std::string("the cloud answered 200 with \"") + flag + "\": false";
    }
  }
  const auto received = doc->find("received");
  if (received != doc->end() && received->is_number()) {
    // With 50 sent, a count of 48 gives "received 48 of 50 vouchers", while 50 or more passes. A
    // count sent as text is ignored.
    const double count = received->get<double>();
    if (count < static_cast<double>(sent)) {
      return "the cloud answered 200 but received " + json_text::compact(*received) + " of " + std::to_string(sent) +
             " vouchers";
    }
  }
  return std::nullopt;
}

}  // namespace

ordered_json VoucherBatchResult::to_json() const {
  ordered_json out = {{"synced", synced}, {"failed", failed}, {"status", status}};
  // The key is left out, not set to null, when there is no error.
  if (error) out["error"] = *error;
  return out;
}

std::string CloudClient::normalize_master_type(std::string_view master_type) {
  static const std::map<std::string, std::string, std::less<>> kPlural = {
      {"group", "groups"},           {"groups", "groups"},           {"ledger", "ledgers"},
      {"ledgers", "ledgers"},        {"unit", "units"},              {"units", "units"},
      {"stock_item", "stock_items"}, {"stock_items", "stock_items"}, {"stock_group", "stock_groups"},
      {"stock_groups", "stock_groups"}, {"godown", "godowns"},       {"godowns", "godowns"},
      {"voucher_type", "voucher_types"}, {"voucher_types", "voucher_types"}, {"currency", "currencies"},
      {"currencies", "currencies"}};
  // " Ledger " becomes "ledger" and then "ledgers". The plurals map to themselves, so normalizing
  // twice changes nothing. A type the table lacks goes on trimmed and lower-cased instead of being
  // refused, and an empty one counts as "groups".
  const std::string key = cloud_detail::lower_trim(master_type);
  if (key.empty()) return "groups";
  auto it = kPlural.find(key);
  return it == kPlural.end() ? key : it->second;
}

VoucherBatchResult CloudClient::sync_vouchers_batch(const std::string& company, const ordered_json& vouchers,
                                                    const std::optional<std::string>& chunk_id) {
  if (!vouchers.is_array()) {
    // Not a list: nothing can be counted as delivered, or the caller would move past it.
    logger().error("sync_vouchers_batch exception for %s", company);
    return {0, 0, 0, std::string("vouchers is not a list")};
  }
  const int n = count_of(vouchers);
  // An empty list is a success without any request; the 200 here did not come from the cloud.
  if (n == 0) return {0, 0, 200, std::nullopt};
  // The list is rendered twice from the same value: compact text to send, and sorted ASCII text
  // for the signature.
  return post_voucher_batch(company, n, json_text::compact(vouchers), json_text::sorted_ascii(vouchers), chunk_id);
}

// Turns the records into a JSON list and takes the path above, so both forms are sent and signed
// alike.
VoucherBatchResult CloudClient::sync_vouchers_batch(const std::string& company,
                                                    const std::vector<vouchers::VoucherRecord>& records,
                                                    const std::optional<std::string>& chunk_id) {
  ordered_json list = ordered_json::array();
  for (const auto& record : records) list.push_back(record.to_json());
  return sync_vouchers_batch(company, list, chunk_id);
}

VoucherBatchResult CloudClient::sync_voucher_chunk(const std::string& company,
                                                   const std::vector<std::string_view>& canonical_texts,
                                                   const std::string& chunk_id) {
  const int n = static_cast<int>(canonical_texts.size());
  if (n == 0) return {0, 0, 200, std::nullopt};
  // The texts are joined without being parsed, so each must already be one complete canonical JSON
  // voucher. Escaping changes characters but never the order of keys; a text with its keys in
  // another order would be signed in a form that differs from the sorted one the list path uses.
  const std::string list = json_text::array_of_texts(canonical_texts);
  // Canonical text differs from the signed form only in its characters outside ASCII.
  const std::string signing = json_text::ascii_escaped(list);
  return post_voucher_batch(company, n, list, signing, chunk_id);
}

// Common end of the voucher batch paths. The result is all or nothing: either n synced or n
// failed. If the cloud says it received 48 of 50, all 50 count as failed and the caller has to
// send the whole batch again.
VoucherBatchResult CloudClient::post_voucher_batch(const std::string& company, int n, const std::string& list_text,
                                                   const std::string& list_signing_text,
                                                   const std::optional<std::string>& chunk_id) {
  try {
    ordered_json body = ordered_json::object();
    body["device_id"] = identity_.device_id();
    const CloudSettings now = settings();
    body["workspace_id"] = now.workspace_id;
    body["firm_id"] = now.tenant_id;
    body["company"] = company;
    body["company_name"] = company;
    body["sync_type"] = "vouchers_batch";
    // The placeholder fixes the place of the key in the body; the two *_with_text calls below put
    // the ready-made list there, which saves building it again as JSON values.
    body["vouchers"] = nullptr;  // written from the list's own text
    body["action"] = "upsert";
    body["timestamp"] = now_z();
    body["connector_version"] = version_;
    if (chunk_id) body["chunk_id"] = *chunk_id;
    // With a chunk id the key is the same each time that chunk is sent. Without one it holds the
    // company and the wall clock cut to whole seconds: 1700000000.9 gives
    // "v-sync-<company>-1700000000".
    const std::string key =
        chunk_id ? "v-sync-" + *chunk_id
                 : "v-sync-" + company + "-" + std::to_string(static_cast<long long>(std::floor(clocks_.wall->now())));
    // Both texts come from the one `body`, so they carry the same timestamp. Calling now_z()
    // separately for each could make the signed text differ from the sent one.
    const JsonBody text{json_text::compact_with_text(body, "vouchers", list_text),
                        json_text::sorted_ascii_with_text(body, "vouchers", list_signing_text)};
    const HttpResponse answer = post(text, sync_endpoint_, kBatchTimeoutS, key);
    if (!answer.answered()) {
      logger().error("sync_vouchers_batch exception for %s", company);
      logger().debug("sync_vouchers_batch failure: %s", answer.error);
      // Status 0 means no HTTP answer came; the reason is in error.
      return {0, n, 0, answer.error};
    }
    if (answer.status == 200) {
      const auto denied = storing_denied(answer.body, n);
      if (!denied) return {n, 0, 200, std::nullopt};
      logger().log(log::Level::Error, "sync_vouchers_batch failed",
                   ordered_json{{"company", company},
                                {"status", answer.status},
                                {"reason", *denied},
                                {"body", cloud_detail::loggable(answer.body, 500)},
                                {"count", n}});
      // A refusal keeps the real status 200, so callers must look at the counts or the error and
      // not at the status alone.
      return {0, n, 200, *denied};
    }
    logger().log(log::Level::Error, "sync_vouchers_batch failed",
                 ordered_json{{"company", company},
                              {"status", answer.status},
                              {"body", cloud_detail::loggable(answer.body, 500)},
                              {"count", n}});
    // No error text for other statuses: the status itself is the reason, and the answer body goes
    // only to the log, masked and cut.
    return {0, n, answer.status, std::nullopt};
  } catch (const std::exception& e) {
    // Anything thrown while the body is built or sent ends here as a full failure with status 0,
    // so callers get a result to act on.
    logger().error("sync_vouchers_batch exception for %s", company);
    return {0, n, 0, std::string(e.what())};
  }
}

// Writes into the caller's own batch: the normalized type, device, timestamp and version stay in
// it after the call, also when the upload fails.
bool CloudClient::sync_master_batch(ordered_json& batch) {
  try {
    // Something that is not an object is replaced by {}, which the keyed writes below need. It
    // then has no master_type, so text_of gives "" and the type becomes "groups".
    if (!batch.is_object()) batch = ordered_json::object();
    const std::string type = normalize_master_type(text_of(batch, "master_type"));
    batch["master_type"] = type;
    batch["sync_type"] = "master_data";
    batch["device_id"] = identity_.device_id();
    batch["timestamp"] = now_z();
    batch["connector_version"] = version_;
    // Built from the type and the clock reading, so the key belongs to this call and not to the
    // content: sending the same batch later uses another key.
    const std::string key = "m-sync-" + type + "-" + json_text::number(clocks_.wall->now());
    const HttpResponse answer = post(batch, sync_endpoint_, kMasterTimeoutS, key);
    if (!answer.answered()) {
      logger().error("Master sync error: %s", answer.error);
      return false;
    }
    if (answer.status == 200) return true;
    logger().error("Master sync fail (%s): HTTP %d - %s", type, answer.status, cloud_detail::loggable(answer.body, 200));
    return false;
  } catch (const std::exception& e) {
    logger().error("Master sync error: %s", e.what());
    return false;
  }
}

bool CloudClient::sync_company_profile(const ordered_json& profile) {
  try {
    // The name identifies the company in the body and in the key, so a profile without one is
    // refused before any request is made.
    if (!profile.is_object() || !profile.contains("name")) {
      logger().error("Company profile sync error: %s", "profile has no name");
      return false;
    }
    const std::string name = text_of(profile, "name");
    const std::string tenant = settings().tenant_id;
    // An empty tenant is sent as "default", under both firm_id and tenant_id. The voucher batches
    // send the configured value unchanged.
    const std::string firm = tenant.empty() ? "default" : tenant;
    ordered_json body = ordered_json::object();
    body["device_id"] = identity_.device_id();
    body["firm_id"] = firm;
    body["tenant_id"] = firm;
    body["company"] = name;
    body["company_name"] = name;
    body["sync_type"] = "company_profile";
    body["profile"] = profile;
    body["timestamp"] = now_z();
    body["connector_version"] = version_;
    const std::string key = "p-sync-" + name + "-" + json_text::number(clocks_.wall->now());
    const HttpResponse answer = post(body, sync_endpoint_, kProfileTimeoutS, key);
    if (!answer.answered()) {
      logger().error("Company profile sync error: %s", answer.error);
      return false;
    }
    if (answer.status == 200) return true;
    logger().error("Company profile sync fail: HTTP %d - %s", answer.status, cloud_detail::loggable(answer.body, 200));
    return false;
  } catch (const std::exception& e) {
    logger().error("Company profile sync error: %s", e.what());
    return false;
  }
}

// Every failure (no answer, another status, a body that is not an object, an exception) comes back
// as {}. Callers cannot tell these from a cloud answer of {}; only the log does.
ordered_json CloudClient::run_governor_check(const std::string& company) {
  try {
    ordered_json body = {{"device_id", identity_.device_id()}, {"company", company}, {"timestamp", now_z()}};
    const HttpResponse answer = post(body, "/api/tally/governor/check", kGovernorTimeoutS);
    if (!answer.answered()) {
      logger().error("Governor check error: %s", answer.error);
      return ordered_json::object();
    }
    if (answer.status != 200) {
      logger().warning("Governor check failed: HTTP %d - %s", answer.status, cloud_detail::loggable(answer.body, 200));
      return ordered_json::object();
    }
    auto doc = cloud_detail::parse_json(answer.body);
    if (!doc || !doc->is_object()) {
      logger().error("Governor check error: %s", "answer is not a JSON object");
      return ordered_json::object();
    }
    return *doc;
  } catch (const std::exception& e) {
    logger().error("Governor check error: %s", e.what());
    return ordered_json::object();
  }
}

// True only when the cloud answered 200 during this call. False means not delivered now, whether
// or not the voucher reached the offline queue.
bool CloudClient::sync_voucher(const ordered_json& voucher) {
  const std::string company = voucher.is_object() ? text_of(voucher, "company") : "";
  // Declared outside the try so that the body, as far as it was built, can still be queued after
  // an exception.
  ordered_json body = ordered_json::object();
  std::string last_error;
  try {
    body["device_id"] = identity_.device_id();
    body["company"] = company;
    body["company_name"] = company;
    body["sync_type"] = "voucher";
    body["voucher"] = voucher;
    body["action"] = "upsert";
    body["timestamp"] = now_z();
    body["connector_version"] = version_;
    const CloudSettings now = settings();
    // A setting of 0 or less still gives one attempt.
    const int attempts = std::max(1, now.retry_attempts);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      // Each attempt posts the same body, with the timestamp of the first.
      const HttpResponse answer = post(body, sync_endpoint_, kVoucherTimeoutS);
      if (answer.answered() && answer.status == 200) return true;
      if (answer.answered()) {
        last_error = "HTTP " + std::to_string(answer.status) + ": " + utf8_prefix(answer.body, 500);
        if (answer.status == 400 && cloud_detail::lower_trim(answer.body).find("not connected to tally") !=
                                        std::string::npos) {
          // Repeating the request would not help against this answer, so the block is set and the
          // loop ends early; the voucher still goes to the queue below.
          set_block("Cloud endpoint is not ingest-only", 600);
          break;
        }
      } else {
        last_error = answer.error;
      }
      // The wait grows with each attempt: with a delay of 2 and 3 attempts it is 2 after the
      // first, 4 after the second and none after the last. A true from sleep_for ends the attempts
      // at once, and the voucher is queued.
      if (attempt < attempts && clocks_.sleeper->sleep_for(now.retry_delay * attempt)) break;
    }
  } catch (const std::exception& e) {
    last_error = e.what();
  }
  if (db_ == nullptr) {
    logger().error("OFFLINE_QUEUE_ERROR | no store; voucher %s of %r not queued: %s", text_of(voucher, "guid"),
                   company, last_error);
    return false;
  }
  try {
    // Queues the full request body and not just the voucher, so process_offline_queue can post it
    // again after renewing only its timestamp.
    db_->queue_failed_sync(company, voucher.is_object() ? text_of(voucher, "guid") : "", body, last_error);
  } catch (const std::exception& e) {
    logger().error("OFFLINE_QUEUE_ERROR | voucher %s of %r not queued: %s", text_of(voucher, "guid"), company,
                   e.what());
  }
  return false;
}

int CloudClient::process_offline_queue() {
  if (db_ == nullptr) return 0;
  int delivered = 0;
  std::vector<DbRow> items;
  try {
    items = db_->get_queued_items(kOfflineBatch);
  } catch (const std::exception& e) {
    logger().error("OFFLINE_QUEUE_ERROR | cannot read the queue: %s", e.what());
    return 0;
  }
  for (const auto& item : items) {
    const auto id = item.integer("id");
    // Without an id no queue call can address the row, so it is left as it is.
    if (!id) continue;
    // The try sits inside the loop so that one row that throws is logged and the rows after it
    // still get their turn.
    try {
      // A row with no payload reads as "", which is not JSON, and so goes to the dead-letter table
      // as well.
      auto body = cloud_detail::parse_json(item.text("payload").value_or(""));
      if (!body || !body->is_object()) {
        // Kept in the dead-letter table rather than deleted: it may be the only copy.
        db_->dead_letter_queue_item(*id, "UNREADABLE_PAYLOAD", "stored body is not a JSON object");
        continue;
      }
      (*body)["timestamp"] = now_z();
      const HttpResponse answer = post(*body, sync_endpoint_, kVoucherTimeoutS);
      if (!answer.answered()) {
        // The row stays queued with one more retry counted, and the loop goes on to the next one
        // even though the cloud did not answer.
        db_->increment_queue_retry(*id, answer.error);
      } else if (answer.status == 200) {
        // Removed only after the 200. If the removal throws, the row is not counted as delivered
        // and may be sent again on a later call.
        db_->remove_from_queue(*id);
        ++delivered;
      } else if (answer.status == 400 || answer.status == 422) {
        // Refused for good: out of the queue, but kept in the dead-letter table.
        db_->dead_letter_queue_item(*id, "REJECTED_HTTP_" + std::to_string(answer.status), utf8_prefix(answer.body, 500));
      } else {
        // Other statuses, such as 401, 429 or 500, may pass with time, so the row stays queued.
        db_->increment_queue_retry(*id, "HTTP " + std::to_string(answer.status));
      }
    } catch (const std::exception& e) {
      logger().error("OFFLINE_QUEUE_ERROR | item %s: %s", *id, e.what());
    }
  }
  return delivered;
}

}  // namespace tally_agent
