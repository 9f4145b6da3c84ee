/*
 * Plays the cloud's side of the recovery channel, checking real Ed25519 signatures in both
 * directions. answer dispatches on the raw path and holds mu_ for the whole request, so the
 * private handlers it calls rely on that lock and must not take it again. A device is stored
 * inactive by enrol, becomes active through confirm, and only then can pass check_signed, which
 * guards the heartbeat, command and reissue routes. Test code feeds the command, reissue and
 * verdict queues and reads back what was recorded, through methods that lock for themselves.
 */
#include "fakes/fake_cloud_recovery.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/random_id.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace rc = tally_agent::recovery;
namespace rv = tally_agent::recovery::verifier;

constexpr std::string_view kCommandsPrefix = "/api/connector/supervisor/commands/";
constexpr std::string_view kRepairsPrefix = "/api/connector/supervisor/repairs/";

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

// Turns "a%2Fb" into "a/b" and leaves a plus sign as it is. A percent sign without two characters
// after it makes the whole text invalid.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const std::string hex(text.substr(i + 1, 2));
    char* end = nullptr;
    const long v = std::strtol(hex.c_str(), &end, 16);
    // strtol stops at the first character it cannot use, so for "%4G" the end pointer falls short
    // of both characters and nothing is returned.
    if (end != hex.c_str() + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

// The one raw segment between `prefix` and `suffix`, decoded; nothing when the path is not of
// that form (an id may not add a segment of its own).
std::optional<std::string> id_between(std::string_view raw, std::string_view prefix, std::string_view suffix) {
  // The length test rejects an empty id and also keeps the subtraction below from wrapping around
  // when prefix and suffix would overlap.
  if (raw.size() <= prefix.size() + suffix.size() || raw.substr(0, prefix.size()) != prefix ||
      raw.substr(raw.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view segment = raw.substr(prefix.size(), raw.size() - prefix.size() - suffix.size());
  // The slash test runs on the undecoded text. A literal slash is refused, while "%2F" counts as
  // part of the one segment and is decoded into the id afterwards.
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return percent_decode(segment);
}

// The envelope as the cloud writes it, kept apart from the connector's own serializer.
std::string envelope_text(const json& c) {
  // A missing key, null, false and zero all become an empty line, and true becomes "True".
  // Sequence 7 is written as "7", but sequence 0 leaves its line blank; a signer and a verifier
  // must agree on this.
  auto text = [&c](const char* key) -> std::string {
    const auto it = c.find(key);
    if (it == c.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "True" : "";
    if (it->is_number_integer()) return it->get<long long>() == 0 ? "" : std::to_string(it->get<long long>());
    return it->dump();
  };
  json parameters = c.value("parameters", json::object());
  // An explicit null is treated like a missing key, so both hash as an empty object.
  if (parameters.is_null()) parameters = json::object();
  std::string out = "COMMAND\n";
  // The order of these keys is part of the signed text; reordering them would change every
  // signature.
  for (const char* key : {"command_id", "device_id", "installation_id", "command_type", "issued_at", "expires_at",
                          "nonce", "sequence", "idempotency_key"}) {
    out += text(key) + "\n";
  }
  return out + sha256(json_text::canonical(parameters)) + "\n";
}

ScriptedResponse reply(int status, const json& body) {
  return ScriptedResponse::json(status, json_text::compact(ordered_json(body)));
}

std::string random_hex(std::size_t bytes) {
  // The argument counts bytes, so 12 gives 24 characters. The fallback has the same length when no
  // random text is available.
  return tally_agent::random_hex(bytes * 2).value_or(std::string(bytes * 2, '0'));
}

}  // namespace

// A key pair exists from the start, so commands can be signed without any set-up call.
FakeRecoveryCloud::FakeRecoveryCloud() { rotate_signing_key(); }

void FakeRecoveryCloud::set_clock(std::function<double()> now) {
  std::lock_guard lock(mu_);
  clock_ = std::move(now);
}

// Reads clock_ without locking, so the caller must hold mu_. An injected clock runs under that
// lock and must not call this object's locking methods.
double FakeRecoveryCloud::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void FakeRecoveryCloud::require_firm_token(std::string token) {
  std::lock_guard lock(mu_);
  firm_token_ = std::move(token);
}

std::optional<FakeRecoveryCloud::Enrolment> FakeRecoveryCloud::enrolment(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  const auto it = enrolments_.find(device_id);
  if (it == enrolments_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeRecoveryCloud::SignedCheck> FakeRecoveryCloud::checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}

std::string FakeRecoveryCloud::signing_public_key() const {
  std::lock_guard lock(mu_);
  return signing_public_;
}

void FakeRecoveryCloud::rotate_signing_key() {
  auto pair = rc::generate_ed25519_keypair();
  if (!pair) throw std::runtime_error("fake cloud: no Ed25519 key");
  // The new pair is made before the lock is taken, so a failure leaves the old one in place. Both
  // halves then change together. Commands signed earlier keep their old signature, which no longer
  // fits the published key.
  std::lock_guard lock(mu_);
  signing_private_ = pair->private_key;
  signing_public_ = pair->public_key;
}

json FakeRecoveryCloud::make_command(const std::string& command_id, const std::string& type, json parameters,
                                     const std::string& device_id, const std::string& installation_id,
                                     long long sequence) const {
  double t;
  {
    std::lock_guard lock(mu_);
    t = now();
  }
  // The command is returned, not queued. It expires 600 seconds after issue, so one issued at time
  // 1000 runs out at 1600. Two commands with one id share the idempotency key, while their nonces
  // are drawn separately.
  json command = {{"command_id", command_id},
                  {"device_id", device_id},
                  {"installation_id", installation_id},
                  {"command_type", type},
                  {"issued_at", rc::utc_isoformat(t)},
                  {"expires_at", rc::utc_isoformat(t + 600)},
                  {"nonce", "cmd-nonce-" + random_hex(12)},
                  {"sequence", sequence},
                  {"idempotency_key", "idem-" + command_id},
                  {"parameters", std::move(parameters)}};
  return sign(std::move(command));
}

json FakeRecoveryCloud::sign(json command) const {
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = signing_private_;
  }
  const auto signer = rc::Ed25519Signer::create(key);
  // The envelope text has no signature field, so signing again simply replaces the old value.
  // Changing a listed field or the parameters after this point makes the signature invalid.
  command["signature"] = base64_encode(signer->sign(envelope_text(command)).value());
  return command;
}

void FakeRecoveryCloud::queue_command(json command) {
  std::lock_guard lock(mu_);
  commands_.push_back(std::move(command));
}

std::size_t FakeRecoveryCloud::queued() const {
  std::lock_guard lock(mu_);
  return commands_.size();
}

std::vector<FakeRecoveryCloud::PostedResult> FakeRecoveryCloud::results() const {
  std::lock_guard lock(mu_);
  return results_;
}

void FakeRecoveryCloud::script_reissue(std::vector<ScriptedResponse> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) reissue_answers_.push_back(std::move(a));
}

std::vector<std::string> FakeRecoveryCloud::issued_tokens() const {
  std::lock_guard lock(mu_);
  return issued_tokens_;
}

void FakeRecoveryCloud::script_verdicts(std::vector<json> verdicts) {
  std::lock_guard lock(mu_);
  for (auto& v : verdicts) verdicts_.push_back(std::move(v));
}

std::vector<std::string> FakeRecoveryCloud::verification_requests() const {
  std::lock_guard lock(mu_);
  return verification_requests_;
}

// Expects mu_ to be held, as it reads enrolments_ and now() and updates replay_ and checks_.
// Enrolment is tested first, then the installation, and the signature last, so an unknown device
// is reported as such even if its signature is bad too.
std::string FakeRecoveryCloud::check_signed(std::string_view route, const RecordedRequest& request) {
  SignedCheck check;
  check.route = std::string(route);
  check.device_id = request.header("X-Ostrell-Device-ID").value_or("");
  check.installation_id = request.header("X-Ostrell-Installation-ID").value_or("");
  check.sequence = request.header("X-Ostrell-Sequence").value_or("");
  check.nonce = request.header("X-Ostrell-Nonce").value_or("");
  const auto enrolled = enrolments_.find(check.device_id);
  if (enrolled == enrolments_.end() || !enrolled->second.active) {
    check.code = "DEVICE_NOT_ENROLLED";
  } else if (enrolled->second.installation_id != check.installation_id) {
    check.code = std::string(rv::codes::WRONG_INSTALLATION);
  } else {
    rc::CanonicalRequest canonical;
    canonical.method = request.method;
    // The signature covers the path as it was sent, before any decoding.
    canonical.path = request.raw_path;
    canonical.timestamp = request.header("X-Ostrell-Timestamp").value_or("");
    canonical.nonce = check.nonce;
    // A sequence that is not a whole number is passed on as -1, while the recorded check keeps the
    // text as received.
    canonical.sequence = parse_whole_number(check.sequence).value_or(-1);
    canonical.device_id = check.device_id;
    canonical.installation_id = check.installation_id;
    canonical.body_sha256 = sha256(request.body);
    const auto signature = base64_decode(request.header("X-Ostrell-Signature").value_or(""));
    const auto verifier = rc::Ed25519Verifier::create(enrolled->second.public_key);
    // The same replay_ serves every signed route, so what it remembers from a heartbeat also bears
    // on a later command ask.
    check.code = signature && verifier
                     ? rv::verify_signed_request(canonical, *signature, *verifier, replay_, now()).code
                     : std::string(rv::codes::INVALID_SIGNATURE);
  }
  // Refused requests are recorded as well, with their code, so a test can see why one was turned
  // away.
  checks_.push_back(check);
  return check.code;
}

int FakeRecoveryCloud::enrol_requests() const {
  std::lock_guard lock(mu_);
  return enrol_requests_;
}

void FakeRecoveryCloud::forget_enrolment(const std::string& device_id) {
  std::lock_guard lock(mu_);
  enrolments_.erase(device_id);
}

ScriptedResponse FakeRecoveryCloud::enrol(const RecordedRequest& request) {
  // Counted before any check, so refused attempts are included.
  ++enrol_requests_;
  if (firm_token_ && request.header("X-HALVORINE-TOKEN").value_or("") != *firm_token_) {
    return reply(403, {{"detail", "firm token refused"}});
  }
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return reply(422, {{"detail", "not a JSON object"}});
  const auto raw = base64_decode(body.value("public_key", ""));
  // A raw Ed25519 public key is exactly 32 bytes.
  if (!raw || raw->size() != 32) return reply(422, {{"detail", "public_key"}});
  // Enrolling a known device overwrites its entry. It turns inactive, and its signed requests are
  // refused until the new challenge is confirmed.
  Enrolment& e = enrolments_[body.value("device_id", "")];
  e.device_id = body.value("device_id", "");
  e.agent_id = body.value("agent_id", "");
  e.installation_id = body.value("installation_id", "");
  e.public_key = *raw;
  e.key_version = body.value("key_version", 0LL);
  e.active = false;
  e.challenge = "challenge-" + random_hex(16);
  return reply(200, {{"challenge", e.challenge}});
}

ScriptedResponse FakeRecoveryCloud::confirm(const RecordedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return reply(422, {{"status", "FAILED"}});
  const auto it = enrolments_.find(body.value("device_id", ""));
  // The empty test is needed because a successful confirm clears the challenge: without it, a
  // repeat that sends no challenge would compare equal to the empty text.
  if (it == enrolments_.end() || it->second.challenge.empty() || body.value("challenge", "") != it->second.challenge ||
      body.value("installation_id", "") != it->second.installation_id) {
    return reply(400, {{"status", "FAILED"}});
  }
  const auto signature = base64_decode(body.value("signature", ""));
  const auto verifier = rc::Ed25519Verifier::create(it->second.public_key);
  // Signing the challenge proves that the device holds the private half of the key it enrolled. A
  // failed attempt leaves the challenge in place, so the device can try again with it.
  if (!signature || !verifier || !verifier->verify(it->second.challenge, *signature)) {
    return reply(400, {{"status", "FAILED"}});
  }
  it->second.active = true;
  it->second.challenge.clear();
  return reply(200, {{"status", "ACTIVE"}});
}

ScriptedResponse FakeRecoveryCloud::result(const RecordedRequest& request, const std::string& command_id) {
  PostedResult posted;
  posted.command_id = command_id;
  posted.body = json::parse(request.body, nullptr, false);
  const json& b = posted.body;
  // Looked up only for an object, since value throws on other JSON types.
  const auto enrolled = b.is_object() ? enrolments_.find(b.value("device_id", "")) : enrolments_.end();
  if (!b.is_object()) {
    posted.problem = "not JSON";
  } else if (enrolled == enrolments_.end() || !enrolled->second.active) {
    posted.problem = "device not enrolled";
  } else {
    json result = b.value("result", json::object());
    if (result.is_null()) result = json::object();
    const std::string hash = sha256(json_text::canonical(result));
    // The command id comes from the path, not from the body, so a result signed for one command
    // does not verify when posted to another.
    const std::string text =
        "RESULT\n" + command_id + "\n" + b.value("device_id", "") + "\n" + b.value("status", "") + "\n" + hash + "\n";
    const auto signature = base64_decode(b.value("signature", ""));
    const auto verifier = rc::Ed25519Verifier::create(enrolled->second.public_key);
    // The hash is compared first, so a changed result is reported as "result_hash" even when the
    // signature is wrong as well.
    if (b.value("result_hash", "") != hash) {
      posted.problem = "result_hash";
    } else if (!signature || !verifier || !verifier->verify(text, *signature)) {
      posted.problem = "signature";
    } else {
      posted.verified = true;
    }
  }
  // Copied out because posted is moved into the record on the next line. Failed results are kept
  // too, with their problem.
  const bool ok = posted.verified;
  results_.push_back(std::move(posted));
  return ok ? reply(200, {{"ok", true}}) : reply(400, {{"code", "INVALID_RESULT_SIGNATURE"}});
}

// Returns nothing for a path it does not serve, which sends FakeCloud::choose on to its built-in
// routes. The enrolment routes also do that for methods other than POST.
std::optional<ScriptedResponse> FakeRecoveryCloud::answer(const RecordedRequest& request) {
  namespace r = recovery_routes;
  const std::string& raw = request.raw_path;
  std::lock_guard lock(mu_);
  if (raw == r::kEnrol && request.method == "POST") return enrol(request);
  if (raw == r::kEnrolConfirm && request.method == "POST") return confirm(request);
  if (raw == r::kSigningKey) return reply(200, {{"public_key", base64_encode(signing_public_)}});
  if (raw == r::kSignedHeartbeat) {
    const std::string code = check_signed(r::kSignedHeartbeat, request);
    return code == "OK" ? reply(200, {{"ok", true}}) : reply(401, {{"code", code}});
  }
  if (raw == r::kCommandsNext) {
    const std::string code = check_signed(r::kCommandsNext, request);
    // The signature is checked before the queue is touched, so a refused ask loses no command.
    if (code != "OK") return reply(401, {{"code", code}});
    if (commands_.empty()) return reply(200, {{"command", nullptr}});
    json command = std::move(commands_.front());
    commands_.pop_front();
    return reply(200, {{"command", std::move(command)}});
  }
  if (raw == r::kReissue) {
    const std::string code = check_signed(r::kReissue, request);
    if (code != "OK") return reply(401, {{"code", code}});
    // Scripted answers are used up only by correctly signed requests, and they add nothing to
    // issued_tokens_.
    if (!reissue_answers_.empty()) {
      ScriptedResponse next = std::move(reissue_answers_.front());
      reissue_answers_.pop_front();
      return next;
    }
    const std::string token = "wxa_" + random_hex(20);
    issued_tokens_.push_back(token);
    // The version is the number of tokens issued so far, this one included: the first reissue says
    // 1, the next 2.
    return reply(200, {{"operational_token", token}, {"token_version", static_cast<int>(issued_tokens_.size())}});
  }
  if (auto id = id_between(raw, kCommandsPrefix, "/result")) return result(request, *id);
  if (auto id = id_between(raw, kRepairsPrefix, "/verification")) {
    // The id is noted before a verdict is picked, so the record also covers asks that get the
    // default success.
    verification_requests_.push_back(*id);
    if (verdicts_.empty()) return reply(200, {{"status", "SUCCEEDED"}, {"backend_side_verified", true}});
    json verdict = std::move(verdicts_.front());
    verdicts_.pop_front();
    return reply(200, verdict);
  }
  return std::nullopt;
}

}  // namespace tally_agent::testing
