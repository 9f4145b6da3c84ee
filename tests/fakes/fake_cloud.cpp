/*
 * Decides how a scripted HTTP server answers the connector, and remembers what the connector
 * uploaded. A request enters through answer, which replays the stored reply of a repeated upload
 * or asks choose for one: scripted answers first, then the recovery fake, then a built-in default.
 * Accepted uploads fill held_, and the default count answer is computed from it. Handlers and test
 * code share this state under mu_, which is not recursive, so a helper that locks must be called
 * with mu_ free. The waiting helpers watch the server's request record instead.
 */
#include "fakes/fake_cloud.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "tally_agent/common/json_text.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;
namespace r = cloud_routes;

// Every route the connector calls; specific templates before the wildcards that cover them.
constexpr std::array<std::string_view, 30> kAllRoutes = {
    r::kRegister,        r::kHeartbeat,       r::kStatus,          r::kSync,
    r::kGovernorCheck,   r::kCloudCounts,     r::kAudit,           r::kWatermarks,
    r::kVoucherReconcile, r::kVerificationSubmit, r::kMasterIdentity, r::kMasterDetail,
    r::kCompanyCounts,   r::kHello,           r::kPoll,            r::kJobAck,
    r::kJobResult,       r::kSyncJobs,        r::kBridgeHeartbeat, r::kCommandsNext,
    r::kCommandResult,   r::kSupervisor,      r::kCredentialReissue, r::kPairStart,
    r::kPairPoll,        r::kHealth,          r::kAdminNodes,      r::kReleasesCheck,
    r::kReleaseEvents,   r::kReleaseDownload,
};

// Leading, trailing and doubled slashes add no segment, so "/a//b/" and "/a/b" both give "a" and
// "b". The views point into the caller's text, which must outlive the result.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    const auto end = path.find('/', pos);
    const auto stop = end == std::string_view::npos ? path.size() : end;
    out.push_back(path.substr(pos, stop - pos));
    pos = stop;
  }
  return out;
}

std::string hex(const unsigned char* data, unsigned int len) {
  std::string out;
  // Room for two digits and the NUL that snprintf writes. The zero padding matters: byte 0x0a must
  // give "0a", or digests would vary in length and never compare equal.
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}

ScriptedResponse ok_json(ordered_json body) { return ScriptedResponse::json(200, json_text::compact(body)); }

}  // namespace

// Walks template and path in step. Literal segments must be equal, case included, and the final
// size check turns away leftover segments, so "/health/x" does not fit "/health".
bool route_matches(std::string_view route, std::string_view path) {
  const auto want = segments(route);
  const auto got = segments(path);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*") return got.size() > i;
    if (i >= got.size()) return false;
    // The length test asks for a name between the braces; a bare "{}" is compared as a literal.
    const bool variable = want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}';
    if (!variable && want[i] != got[i]) return false;
  }
  return want.size() == got.size();
}

// server_ and https_ read tls before the body moves it into the front's options. The responder is
// installed in the body because it captures this and reaches members, such as mu_ and scripts_,
// that are constructed after server_.
FakeCloud::FakeCloud(std::optional<TlsServerIdentity> tls) : server_(tls), https_(tls.has_value()) {
  server_.set_default_responder([this](const RecordedRequest& request) { return answer(request); });
  FakeWsFrontOptions front;
  front.backend_port = https_ ? 0 : server_.port();
  front.tls = std::move(tls);
  front.ws_path = std::string(r::kAgentWs);
  ws_ = std::make_unique<FakeWsFront>(front);
}

FakeCloud::~FakeCloud() {
  {
    // A handler may be held in next_command for up to max_hold_s_ seconds. Setting stopping_ under
    // mu_ and notifying before the servers stop ends that hold at once, so shutdown need not sit
    // it out.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  ws_->stop();
  server_.stop();
}

void FakeCloud::queue_command(std::string id, std::string command_type, ordered_json payload) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back(QueuedCommand{std::move(id), std::move(command_type), std::move(payload)});
  }
  // Every held ask wakes, but the first to retake mu_ pops the command; the others find the queue
  // empty again and go on waiting.
  queue_cv_.notify_all();
}

std::size_t FakeCloud::queued_commands() const {
  std::lock_guard lock(mu_);
  return commands_.size();
}

void FakeCloud::set_long_poll(bool on, double max_hold_s) {
  std::lock_guard lock(mu_);
  long_poll_ = on;
  max_hold_s_ = max_hold_s;
}

// Uploads whose body does not parse as JSON are left out, so this can return fewer entries than
// the route saw requests. wait_for_results counts in the same way.
std::vector<ordered_json> FakeCloud::results_for(std::string_view command_id) const {
  const std::string path = "/api/tally/agent/commands/" + std::string(command_id) + "/result";
  std::vector<ordered_json> out;
  for (const auto& request : server_.requests()) {
    if (request.path != path) continue;
    if (auto body = json_body(request)) out.push_back(std::move(*body));
  }
  return out;
}

bool FakeCloud::wait_for_results(std::string_view command_id, std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The record's size is read before the results are counted. A request landing after that reading
  // already satisfies seen + 1, so the wait below returns at once and no arrival is slept through.
  for (std::size_t seen = 0;; seen = server_.requests().size()) {
    if (results_for(command_id).size() >= n) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return false;
    // The 50 ms cap forces a fresh look even if the target count has become unreachable for now,
    // for example because the record was cleared meanwhile.
    server_.wait_for_requests(seen + 1, std::min<std::chrono::milliseconds>(
                                            std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                            std::chrono::milliseconds(50)));
  }
}

ScriptedResponse FakeCloud::next_command(const RecordedRequest& request) {
  std::unique_lock lock(mu_);
  // Read once, so the hold and the X-Long-Poll header of this answer agree even if set_long_poll
  // is called while the ask is held.
  const bool long_poll = long_poll_;
  if (commands_.empty() && long_poll) {
    double wait = 0;
    try {
      wait = std::stod(request.header("X-Long-Poll-Wait").value_or("0"));
    } catch (...) {
      // stod throws on text that does not start with a number; such an ask is answered at once
      // instead of being held.
      wait = 0;
    }
    // With the default limit of 20, an ask for 60 seconds is held for 20 and an ask for 5 is held
    // for 5.
    wait = std::min(wait, max_hold_s_);
    if (wait > 0) {
      // Waiting releases mu_, which lets queue_command get in. On a timeout or shutdown the queue
      // is still empty and the answer below carries a null command.
      queue_cv_.wait_for(lock, std::chrono::duration<double>(wait), [&] { return stopping_ || !commands_.empty(); });
    }
  }
  ordered_json body = {{"command", nullptr}};
  if (!commands_.empty()) {
    // The command leaves the queue as it is handed out, whatever becomes of the answer afterwards.
    QueuedCommand next = std::move(commands_.front());
    commands_.pop_front();
    ordered_json command = {{"id", next.id}, {"command_type", next.type}};
    if (!next.payload.is_null()) command["payload"] = std::move(next.payload);
    body["command"] = std::move(command);
  }
  ScriptedResponse answer = ok_json(std::move(body));
  if (long_poll) answer.with_header("X-Long-Poll", "1");
  return answer;
}

// New answers go behind those not yet consumed, and a standing answer stays in place for when the
// queue runs out.
void FakeCloud::script(std::string_view route, std::vector<ScriptedResponse> answers) {
  std::lock_guard lock(mu_);
  auto& s = scripts_[std::string(route)];
  for (auto& a : answers) s.queued.push_back(std::move(a));
}

void FakeCloud::set_answer(std::string_view route, ScriptedResponse answer) {
  std::lock_guard lock(mu_);
  scripts_[std::string(route)].standing = std::move(answer);
}

void FakeCloud::reset_route(std::string_view route) {
  std::lock_guard lock(mu_);
  scripts_.erase(std::string(route));
}

// A missing manifest or release_id throws here, before either answer is set. A second offer
// replaces the check answer, but the installer of an earlier release stays reachable under its own
// id.
void FakeCloud::offer_release(const nlohmann::json& envelope, std::string installer) {
  const std::string release_id = envelope.at("manifest").at("release_id").get<std::string>();
  set_answer(r::kReleasesCheck, ok_json({{"action", "UPDATE"}, {"manifest", envelope}}));
  // This key is a concrete path, so only this release's installer is overridden; its events path
  // still reaches the default that accepts them.
  set_answer("/api/connector/releases/" + release_id + "/installer",
             ScriptedResponse::text(200, std::move(installer), "application/octet-stream"));
}

void FakeCloud::set_registration_identity(std::string agent_id, std::string agent_token) {
  std::lock_guard lock(mu_);
  agent_id_ = std::move(agent_id);
  agent_token_ = std::move(agent_token);
}

void FakeCloud::set_require_registration(bool on) {
  std::lock_guard lock(mu_);
  require_registration_ = on;
}

std::vector<RecordedRequest> FakeCloud::requests_to(std::string_view route) const {
  std::vector<RecordedRequest> out;
  for (auto& req : server_.requests()) {
    if (route_matches(route, req.path)) out.push_back(std::move(req));
  }
  return out;
}

// The count is checked before the deadline, so a zero timeout still gives a true answer when
// enough requests are already recorded.
bool FakeCloud::wait_for(std::string_view route, std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t seen = 0;; seen = server_.requests().size()) {
    if (count(route) >= n) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return false;
    // Wakes on the next request of any route, or after a short while.
    server_.wait_for_requests(seen + 1, std::min<std::chrono::milliseconds>(
                                            std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                            std::chrono::milliseconds(50)));
  }
}

std::vector<RecordedRequest> FakeCloud::lease_renewals() const {
  std::vector<RecordedRequest> out;
  for (auto& req : requests_to(r::kHeartbeat)) {
    const auto body = json_body(req);
    if (body && body->is_object() && body->contains("inflight")) out.push_back(std::move(req));
  }
  return out;
}

std::vector<RecordedRequest> FakeCloud::connector_heartbeats() const {
  std::vector<RecordedRequest> out;
  for (auto& req : requests_to(r::kHeartbeat)) {
    const auto body = json_body(req);
    // A body that is not a JSON object lands here too, so each request to the heartbeat route is
    // in exactly one of the two lists.
    if (!body || !body->is_object() || !body->contains("inflight")) out.push_back(std::move(req));
  }
  return out;
}

std::optional<ordered_json> FakeCloud::json_body(const RecordedRequest& request) {
  // The last argument turns parse exceptions off; bad text, an empty body included, comes back as
  // a discarded value.
  auto parsed = ordered_json::parse(request.body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

ScriptedResponse FakeCloud::answer(const RecordedRequest& request) {
  const bool upload = route_matches(r::kSync, request.path);
  const std::string key = request.header("X-Idempotency-Key").value_or("");
  if (upload && !key.empty()) {
    std::lock_guard lock(mu_);
    // Replaying comes before choose, so a repeated key uses up no scripted answer and changes
    // nothing in held_.
    if (const auto seen = stored_keys_.find(key); seen != stored_keys_.end()) return seen->second;
  }
  ScriptedResponse response = choose(request);
  // Only an answer that reaches the client whole counts as storing. A hung, dropped or non-200
  // upload leaves no trace, so its retry under the same key is judged afresh.
  if (upload && response.status == 200 && !response.hang && response.drop == ScriptedResponse::Drop::None &&
      !denies_storing(response, request)) {
    take_vouchers(request);
    if (!key.empty()) {
      std::lock_guard lock(mu_);
      // If two uploads with one key overlap, both may get past the lookup above; emplace then
      // keeps the answer stored first.
      stored_keys_.emplace(key, response);
    }
  }
  return response;
}

// An explicit false in either flag is enough. Otherwise a numeric "received" is compared with the
// vouchers array: 3 sent and 2 received is a denial, 3 and 3 is not. An answer that is not an
// object, or has no number there, denies nothing.
bool FakeCloud::denies_storing(const ScriptedResponse& response, const RecordedRequest& request) {
  const auto answer = ordered_json::parse(response.body, nullptr, false);
  if (!answer.is_object()) return false;
  for (const char* flag : {"stored", "ok"}) {
    if (answer.contains(flag) && answer[flag].is_boolean() && !answer[flag].get<bool>()) return true;
  }
  if (!answer.contains("received") || !answer["received"].is_number()) return false;
  const auto body = json_body(request);
  // A lone "voucher" object is not counted, so sent is 0 for it. The default sync answer counts
  // the same way and reports 0 received, which is not below 0, so that voucher is still taken.
  const std::size_t sent =
      body && body->is_object() && body->contains("vouchers") && (*body)["vouchers"].is_array() ? (*body)["vouchers"].size() : 0;
  return answer["received"].get<double>() < static_cast<double>(sent);
}

void FakeCloud::take_vouchers(const RecordedRequest& request) {
  const auto body = json_body(request);
  if (!body || !body->is_object()) return;
  // Both upload forms are gathered into one list, so a body with an array of 2 and a single
  // voucher yields 3 rows.
  ordered_json list = ordered_json::array();
  if (body->contains("vouchers") && (*body)["vouchers"].is_array()) list = (*body)["vouchers"];
  if (body->contains("voucher") && (*body)["voucher"].is_object()) list.push_back((*body)["voucher"]);
  const auto text = [](const ordered_json& object, const char* key) {
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
  };
  std::lock_guard lock(mu_);
  for (const auto& v : list) {
    // The GUID is the row's key; an entry without a non-empty one cannot be held and is passed
    // over.
    if (!v.is_object() || text(v, "guid").empty()) continue;
    // A voucher's own company wins, and the body's company fills in when it has none.
    const std::string company = text(v, "company").empty() ? text(*body, "company") : text(v, "company");
    const std::int64_t alter_id = v.contains("alter_id") && v["alter_id"].is_number_integer() ? v["alter_id"].get<std::int64_t>() : 0;
    held_[company][text(v, "guid")] = HeldVoucher{text(v, "voucher_type"), text(v, "date"), alter_id};
  }
}

std::map<std::string, std::int64_t> FakeCloud::held_voucher_counts(const std::string& company, const std::string& from,
                                                                   const std::string& to) const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::int64_t> out;
  const auto it = held_.find(company);
  if (it == held_.end()) return out;
  for (const auto& [guid, v] : it->second) {
    // Dates are compared as text, which follows calendar order because they are YYYY-MM-DD. Both
    // ends are inclusive and an empty bound is open: from "2024-04-01" keeps a voucher of that
    // very day.
    if (!from.empty() && v.date < from) continue;
    if (!to.empty() && v.date > to) continue;
    ++out[v.voucher_type];
  }
  return out;
}

std::map<std::string, std::int64_t> FakeCloud::held_alter_ids(const std::string& company) const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::int64_t> out;
  const auto it = held_.find(company);
  if (it == held_.end()) return out;
  for (const auto& [guid, v] : it->second) out[guid] = v.alter_id;
  return out;
}

void FakeCloud::hold_voucher(const std::string& company, const std::string& guid, const std::string& voucher_type,
                             const std::string& date) {
  std::lock_guard lock(mu_);
  held_[company][guid] = HeldVoucher{voucher_type, date, 0};
}

void FakeCloud::forget_voucher(const std::string& company, const std::string& guid) {
  std::lock_guard lock(mu_);
  auto it = held_.find(company);
  if (it != held_.end()) it->second.erase(guid);
}

// Picks one script at most. If its queue is empty and it has no standing answer, the request goes
// on to the defaults without trying another matching script.
ScriptedResponse FakeCloud::choose(const RecordedRequest& request) {
  std::unique_lock lock(mu_);
  // An exact path scripted wins over a template that covers it.
  auto it = scripts_.find(request.path);
  if (it == scripts_.end()) {
    for (auto s = scripts_.begin(); s != scripts_.end(); ++s) {
      if (route_matches(s->first, request.path)) {
        it = s;
        break;
      }
    }
  }
  if (it != scripts_.end()) {
    auto& s = it->second;
    if (!s.queued.empty()) {
      ScriptedResponse next = std::move(s.queued.front());
      s.queued.erase(s.queued.begin());
      return next;
    }
    if (s.standing) return *s.standing;
  }
  // The lock must be dropped here: builtin and the helpers it calls take mu_ themselves and would
  // deadlock.
  lock.unlock();
  if (auto recovery = recovery_.answer(request)) return *recovery;
  for (const auto route : kAllRoutes) {
    if (route_matches(route, request.path)) return builtin(route, request);
  }
  return ScriptedResponse::json(404, R"({"detail":"Not Found"})");
}

ScriptedResponse FakeCloud::builtin(std::string_view route, const RecordedRequest& request) {
  if (route == r::kSync || route == r::kGovernorCheck || route == r::kHeartbeat) {
    std::lock_guard lock(mu_);
    // An absent header reads as empty text, which differs from the default agent id and is
    // therefore refused.
    if (require_registration_ && request.header("X-Agent-Id").value_or("") != agent_id_) {
      return ScriptedResponse::json(428, R"({"detail":{"error":"AGENT_NOT_REGISTERED"}})");
    }
  }
  if (route == r::kRegister) {
    std::lock_guard lock(mu_);
    return ok_json({{"agent_id", agent_id_}, {"agent_token", agent_token_}, {"status", "registered"}});
  }
  if (route == r::kStatus) return ok_json({{"status", "ready"}});
  if (route == r::kHealth) return ok_json({{"status", "ok"}});
  if (route == r::kSync) {
    auto body = json_body(request);
    std::size_t n = 0;
    if (body && body->is_object() && body->contains("vouchers") && (*body)["vouchers"].is_array()) {
      n = (*body)["vouchers"].size();
    }
    return ok_json({{"ok", true}, {"received", n}});
  }
  if (route == r::kGovernorCheck) {
    return ok_json({{"hard_blocks", ordered_json::array()}, {"actions_taken", ordered_json::array()}});
  }
  if (route == r::kCloudCounts) {
    const auto body = json_body(request);
    const auto text = [&body](const char* key) {
      return body && body->is_object() && body->contains(key) && (*body)[key].is_string() ? (*body)[key].get<std::string>()
                                                                                           : std::string();
    };
    // Missing or non-string fields become empty text, so a request without a period counts the
    // company's whole holding.
    return ok_json({{"counts", held_voucher_counts(text("company"), text("period_from"), text("period_to"))}});
  }
  if (route == r::kCompanyCounts) return ok_json({{"counts", ordered_json::object()}});
  if (route == r::kWatermarks) return ok_json({{"watermarks", ordered_json::object()}});
  if (route == r::kCommandsNext) return next_command(request);
  if (route == r::kPoll) return ok_json({{"jobs", ordered_json::array()}});
  if (route == r::kJobResult) return ok_json({{"ok", true}, {"stored", true}});
  if (route == r::kReleasesCheck) return ok_json({{"action", "NONE"}});
  if (route == r::kReleaseEvents) return ok_json({{"accepted", true}});
  // Routes without a case of their own, such as the job acknowledgement, get this plain
  // acceptance.
  return ok_json({{"ok", true}});
}

std::string FakeCloud::sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

std::string FakeCloud::hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  return hex(digest, len);
}

bool FakeCloud::verify_key_signature(const RecordedRequest& request, std::string_view api_key) {
  const auto body_hash = request.header("X-Body-SHA256");
  const auto ts = request.header("X-Timestamp");
  const auto idem = request.header("X-Idempotency-Key");
  const auto sig = request.header("X-Signature");
  if (!body_hash || !ts || !idem || !sig) return false;
  // The hash is recomputed from the received body first; the signed text below can then use the
  // header's value. Both comparisons are exact, so the digests must be in lower-case hex.
  if (*body_hash != sha256_hex(request.body)) return false;
  const std::string canonical = request.method + "\n" + request.path + "\n" + *ts + "\n" + *idem + "\n" + *body_hash;
  return *sig == hmac_sha256_hex(api_key, canonical);
}

bool FakeCloud::verify_legacy_signature(const RecordedRequest& request, std::string_view master_key) {
  const auto ts = request.header("X-Timestamp");
  const auto sig = request.header("X-Signature");
  // Parsed into nlohmann::json, not ordered_json, since the former sorts its keys. The order and
  // spacing of the received body therefore have no effect on the check.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!ts || !sig || body.is_discarded()) return false;
  // The cloud's own reading, not the connector's serialiser: keys sorted (nlohmann's map), no
  // blanks, every character outside ASCII escaped; the fake's tests pin it to vectors that
  // Python's json and hmac modules computed.
  const std::string sorted = body.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return *sig == hmac_sha256_hex(master_key, sorted + "|" + *ts);
}

}  // namespace tally_agent::testing
