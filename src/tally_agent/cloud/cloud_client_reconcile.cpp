// Reconcile and verification routes of the cloud client: plain JSON POSTs without the
// identity headers; the master routes add the firm token.
#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/cloud/cloud_client_internal.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

// Paths relative to the cloud address: post_plain joins each to it with build_url before sending.
constexpr std::string_view kCloudCounts = "/api/connector/reconcile/cloud-counts";
constexpr std::string_view kAudit = "/api/connector/reconcile/audit";
constexpr std::string_view kWatermarks = "/api/connector/reconcile/watermarks";
constexpr std::string_view kVouchers = "/api/connector/reconcile/vouchers";
constexpr std::string_view kVerification = "/api/tally-verification/submit";
constexpr std::string_view kMasterIdentity = "/api/tally-verification/masters/identity-compare/submit";
constexpr std::string_view kMasterDetail = "/api/tally-verification/masters/detail-compare/submit";

// Judges an answer: a transport failure or a 200 that is not JSON fails the call; a 200
// answers its JSON; any other status answers nothing.
CloudCall judge(const HttpResponse& answer) {
  // The three outcomes stay apart in the fields: a transport failure sets error, a 503 sets status
  // 503 with neither error nor answer, and a good 200 sets status and answer.
  CloudCall call;
  if (!answer.answered()) {
    call.error = answer.error;
    return call;
  }
  // Set before the body is parsed, so a 200 with an unreadable body carries both status 200 and an
  // error.
  call.status = answer.status;
  if (answer.status != 200) return call;
  auto doc = cloud_detail::parse_json(answer.body);
  if (!doc) {
    call.error = "answer of HTTP 200 is not JSON";
    return call;
  }
  // A body of plain `null` is valid JSON, so answer then holds a JSON null rather than being
  // empty; callers that need an object test for one.
  call.answer = std::move(doc);
  return call;
}

// A 200's member `key` when it is an object, else an empty object.
CloudCall object_member(CloudCall call, const char* key) {
  // A failed call passes through untouched, so its error is not covered up by an empty object.
  if (call.failed()) return call;
  ordered_json out = ordered_json::object();
  if (call.answer && call.answer->is_object()) {
    // The member is copied into `out` because the iterator points into the very answer that is
    // replaced below.
    auto it = call.answer->find(key);
    if (it != call.answer->end() && it->is_object()) out = *it;
  }
  // This also runs for a status other than 200: a 503 comes back as {} with status 503. Callers
  // need the status to tell that from a 200 whose object was empty.
  call.answer = std::move(out);
  return call;
}

// Keeps the sent field an object in every case: an absent value, a JSON null, a list or a text all
// go out as {}.
ordered_json object_or_empty(const std::optional<ordered_json>& value) {
  return value && value->is_object() ? *value : ordered_json::object();
}

}  // namespace

// Shared sender of the routes below. It returns the raw answer and judges nothing; the callers
// hand it to judge().
HttpResponse CloudClient::post_plain(const std::string& route, const ordered_json& body, double timeout_s,
                                     bool firm_header) {
  HttpHeaderList headers = {{"Content-Type", "application/json"}};
  if (firm_header) {
    // The token is taken from settings() on each call and trimmed. One made only of blanks leaves
    // the header out instead of sending it empty, and the request still goes out.
    const std::string token = trim_text(settings().firm_token);
    if (!token.empty()) headers.emplace_back("X-HALVORINE-TOKEN", token);
  }
  return post_raw(*session_, build_url(route), json_text::compact(body), std::move(headers), timeout_s);
}

CloudCall CloudClient::get_app_voucher_counts(const std::string& company, const std::string& period_from,
                                              const std::string& period_to) {
  // nlohmann reads this list as an object because every inner pair starts with a string; an entry
  // of another shape would turn the whole body into an array. ordered_json keeps the keys in the
  // order written here.
  ordered_json body = {{"agent_id", agent_id_json()}, {"device_id", identity_.device_id()}, {"company", company},
                       {"period_from", period_from},  {"period_to", period_to}};
  CloudCall call = judge(post_plain(std::string(kCloudCounts), body, 30, false));
  if (!call.failed() && call.status == 200) {
    // A 200 without a counts object says nothing of the cloud's copy; read as zeros it would
    // make every type look short.
    bool carries_counts = false;
    if (call.answer && call.answer->is_object()) {
      const auto it = call.answer->find("counts");
      carries_counts = it != call.answer->end() && it->is_object();
    }
    if (!carries_counts) {
      // The call then has status 200 but neither answer nor error, which callers must read as
      // "unknown", not as zero vouchers. A `counts` that is present but empty does pass and comes
      // back as {}.
      call.answer.reset();
      return call;
    }
  }
  // A failed call arrives here with its error intact. A 404 skipped the check above and becomes {}
  // with status 404, so the status must be read along with the answer.
  return object_member(std::move(call), "counts");
}

CloudCall CloudClient::submit_sync_audit(const std::string& company, const std::string& period_from,
                                         const std::string& period_to, const ordered_json& audit) {
  ordered_json body = {{"agent_id", agent_id_json()}, {"device_id", identity_.device_id()},
                       {"company", company},          {"period_from", period_from},
                       {"period_to", period_to},      {"connector_version", version_},
                       {"audit", audit}};
  CloudCall call = judge(post_plain(std::string(kAudit), body, 30, false));
  // The cloud's JSON is replaced by a plain boolean: true for a 200, false for an answered 500. A
  // transport failure or a 200 that is not JSON keeps its error and gets no boolean.
  if (!call.failed()) call.answer = ordered_json(call.status == 200);
  return call;
}

CloudCall CloudClient::fetch_cloud_watermarks(const std::string& company) {
  ordered_json body = {{"agent_id", agent_id_json()}, {"device_id", identity_.device_id()}, {"company", company}};
  // Unlike the voucher counts, a 200 without a `watermarks` object is not set apart here: it reads
  // as {}, the same as one that holds no watermarks.
  return object_member(judge(post_plain(std::string(kWatermarks), body, 30, false)), "watermarks");
}

// Returns the cloud's answer as judge() leaves it, so on a 200 it may be any JSON type and callers
// check its shape themselves.
CloudCall CloudClient::submit_voucher_reconciliation(const std::string& company, const std::string& period_from,
                                                     const std::string& period_to, const std::string& voucher_type,
                                                     const ordered_json& active_guids,
                                                     const ordered_json& cancelled_guids, bool read_complete,
                                                     const std::optional<ordered_json>& safety) {
  // The GUID fields are sent as lists whatever the caller passes: a null becomes []. read_complete
  // goes out exactly as given, so it is for the caller to say whether the lists cover the whole
  // period.
  ordered_json body = {{"agent_id", agent_id_json()},
                       {"device_id", identity_.device_id()},
                       {"company", company},
                       {"period_from", period_from},
                       {"period_to", period_to},
                       {"voucher_type", voucher_type},
                       {"active_guids", active_guids.is_array() ? active_guids : ordered_json::array()},
                       {"cancelled_guids", cancelled_guids.is_array() ? cancelled_guids : ordered_json::array()},
                       {"read_complete", read_complete},
                       {"safety", object_or_empty(safety)}};
  return judge(post_plain(std::string(kVouchers), body, 60, false));
}

CloudCall CloudClient::submit_verification(const std::string& company, const std::string& period_from,
                                           const std::string& period_to,
                                           const std::optional<ordered_json>& tally_stats) {
  // Missing statistics go out as {} under `tally_stats`, so the key is present in every request.
  ordered_json body = {{"agent_id", agent_id_json()},   {"device_id", identity_.device_id()},
                       {"company", company},            {"period_from", period_from},
                       {"period_to", period_to},        {"tally_stats", object_or_empty(tally_stats)},
                       {"connector_version", version_}};
  return judge(post_plain(std::string(kVerification), body, 60, false));
}

CloudCall CloudClient::submit_master_identity(const std::string& company, const std::string& master_type,
                                              const ordered_json& tally_masters) {
  // tally_masters is sent as passed, with no check of its type, while the detail route below
  // forces its value into an object.
  ordered_json body = {{"agent_id", agent_id_json()}, {"device_id", identity_.device_id()},
                       {"company", company},          {"master_type", master_type},
                       {"tally_masters", tally_masters}, {"connector_version", version_}};
  // The last argument asks post_plain for the firm token header, which the voucher routes leave
  // off.
  return judge(post_plain(std::string(kMasterIdentity), body, 90, true));
}

CloudCall CloudClient::submit_master_detail(const std::string& company, const std::string& master_type,
                                            const std::string& master_name,
                                            const std::optional<ordered_json>& tally_detail) {
  // One master per request, named by type and name as the caller spells them: the type is not put
  // through normalize_master_type here.
  ordered_json body = {{"agent_id", agent_id_json()},   {"device_id", identity_.device_id()},
                       {"company", company},            {"master_type", master_type},
                       {"master_name", master_name},    {"tally_detail", object_or_empty(tally_detail)},
                       {"connector_version", version_}};
  return judge(post_plain(std::string(kMasterDetail), body, 90, true));
}

}  // namespace tally_agent
