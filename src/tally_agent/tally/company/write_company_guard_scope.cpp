// Per-thread command scope and checked-write flag, the per-process checked-write token, and
// the folding of the guard's record into a command's result.
#include <openssl/crypto.h>

#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"

namespace tally_agent {
namespace {

// Points at the scope_ of the innermost live CommandScopeGuard on this thread and does not own it.
// Work handed to another thread does not see it, because each thread starts with null.
thread_local CommandScope* t_current_scope = nullptr;
thread_local bool t_in_checked_write = false;

// 48 hex digits of secure random bits. Without them there is no token, and no header value
// is ever taken for one: the connector's own writes then count as any other program's,
// rather than carry a mark another program could guess.
std::string make_token() { return random_hex(48).value_or(""); }

// Absent and blank input both come back as nullopt, so an expectation of "  " counts as none
// given.
std::optional<std::string> trimmed_or_absent(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string text = trim_text(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

constexpr std::string_view kDoNotResend =
    ". Tally may have received it. It must be read back before anything is sent again - do not resend.";

}  // namespace

const std::string& process_write_token() {
  // A function-local static is built once even under concurrent first calls, so the token stays
  // the same for the life of the process.
  static const std::string token = make_token();
  return token;
}

// Static initialisers in other source files should call process_write_token() instead, since this
// reference may not be bound yet when they run.
const std::string& PROCESS_WRITE_TOKEN = process_write_token();

bool is_process_write_token(std::string_view header_value) {
  const std::string& token = process_write_token();
  // Lengths must agree first, because CRYPTO_memcmp reads token.size() bytes from both buffers.
  // Its running time does not depend on where the bytes differ, so timing does not show how much
  // of a guess was right.
  if (token.empty() || header_value.size() != token.size()) return false;
  return CRYPTO_memcmp(header_value.data(), token.data(), token.size()) == 0;
}

nlohmann::ordered_json RefusalRecord::to_json() const {
  nlohmann::ordered_json j;
  j["reason"] = reason;
  j["message"] = message;
  // An absent target is written as JSON null, so the key is present either way.
  j["target"] = target ? nlohmann::ordered_json(*target) : nlohmann::ordered_json();
  return j;
}

nlohmann::ordered_json ProofRecord::to_json() const {
  nlohmann::ordered_json j;
  j["target"] = target;
  j["guid"] = guid;
  j["after"] = std::string(after_write_name(after));
  j["tally_replied"] = tally_replied;
  return j;
}

// The outer scope is saved before being replaced, so guards can nest: refusals and proofs recorded
// through current_scope() go to the innermost one. Guards must end on the thread that made them,
// in reverse order, or the pointer is restored wrongly.
CommandScopeGuard::CommandScopeGuard(std::optional<std::string_view> expected_company,
                                     std::optional<std::string_view> expected_guid, std::string label)
    : previous_(t_current_scope) {
  scope_.expected_company = trimmed_or_absent(expected_company);
  scope_.expected_guid = trimmed_or_absent(expected_guid);
  scope_.label = std::move(label);
  t_current_scope = &scope_;
}

CommandScopeGuard::~CommandScopeGuard() { t_current_scope = previous_; }

CommandScope* current_scope() { return t_current_scope; }

CheckedWriteGuard::CheckedWriteGuard() : previous_(t_in_checked_write) { t_in_checked_write = true; }

// Restores the earlier value instead of false, so the end of a nested guard does not end the outer
// checked write.
CheckedWriteGuard::~CheckedWriteGuard() { t_in_checked_write = previous_; }

bool in_checked_write() { return t_in_checked_write; }

CommandResult apply_to_command_result(const nlohmann::ordered_json& handler_answer, const CommandScope& scope) {
  return apply_to_command_result(CommandResult::from_json(handler_answer), scope);
}

// With neither refusals nor proofs, the handler's result passes through unchanged. Refusals alone
// replace it, and any proof means a write was sent, so the records are added to it instead.
CommandResult apply_to_command_result(const CommandResult& result, const CommandScope& scope) {
  if (!scope.refusals.empty() && scope.proofs.empty()) {
    // Nothing reached Tally: whatever the handler said is replaced by the refusal.
    const RefusalRecord& first = scope.refusals.front();
    CommandResult refused;
    // Only the ids survive from the handler's answer, so the refusal can still be matched to its
    // command; a null id is left out.
    for (const char* key : {"command_id", "request_id"})
      if (result.has(key) && !result.get(key).is_null()) refused.set(key, result.get(key));
    refused.set("success", false)
        .set("error_code", std::string(COMPANY_GUARD_FAILED))
        .set("guard_reason", first.reason)
        .set("error_message", first.message)
        .set("message", first.message)
        .set("nothing_sent", true);
    return refused;
  }
  if (scope.proofs.empty()) return result;

  CommandResult folded = result;
  nlohmann::ordered_json proofs = nlohmann::ordered_json::array();
  bool any_changed = false, any_unproven = false;
  for (const auto& proof : scope.proofs) {
    proofs.push_back(proof.to_json());
    // CHANGED sets both flags, while any other verdict except SAME sets only this one. With one
    // CHANGED and one unverified proof, the message and code for a change win.
    if (proof.after != AfterWriteVerdict::SAME) any_unproven = true;
    if (proof.after == AfterWriteVerdict::CHANGED) any_changed = true;
  }
  folded.set("write_company_proof", std::move(proofs));
  if (!scope.refusals.empty()) {
    nlohmann::ordered_json refusals = nlohmann::ordered_json::array();
    for (const auto& refusal : scope.refusals) refusals.push_back(refusal.to_json());
    folded.set("company_guard_refusals", std::move(refusals));
  }
  if (any_unproven) {
    const std::string message =
        std::string(any_changed ? "The Tally company could have changed while this write was being sent"
                                : "The Tally company could not be re-checked right after this write") +
        std::string(kDoNotResend);
    // Overrides even a success reported by the handler: one unproven write among several makes the
    // whole command uncertain.
    folded.set("success", false)
        .set("error_code", std::string(any_changed ? COMPANY_IDENTITY_CHANGED_DURING_WRITE
                                                   : COMPANY_IDENTITY_UNVERIFIED_AFTER_WRITE))
        .set("error_message", message)
        .set("message", message)
        .set("outcome", "UNCERTAIN");
  }
  return folded;
}

}  // namespace tally_agent
