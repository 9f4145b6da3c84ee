/*
 * Sends a write to Tally only after its target company is settled and found open, then checks that
 * the same company is still there. guarded_write takes the target from the envelope or from the
 * thread's command scope, reads the open companies, sends once through request_unlocked and reads
 * them again. Refusals before the send go through refuse_write, which logs them and leaves them in
 * the scope and the outcome. The XML helpers here parse Tally's answers, and the company read uses
 * safe_xml_root to reject a malformed list.
 */
#include <algorithm>
#include <cctype>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/xml_answer.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/company_requests.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

}  // namespace

// The returned node belongs to `doc`, so the caller must keep `doc` alive for as long as it uses
// the node.
pugi::xml_node TallyClient::safe_xml_root(std::string_view answer, pugi::xml_document& doc) {
  if (auto fault = load_clean_answer(doc, answer))
    throw TallyClientError(std::string("Tally answer is not well-formed XML: ") + *fault);
  return doc.document_element();
}

bool TallyClient::is_valid_company_name(std::optional<std::string_view> name) {
  if (!name) return false;
  // Only the whole trimmed name is compared, in any ASCII case: " null " is refused, while
  // "Unknown Traders" passes.
  const std::string key = ascii_upper(trim_text(*name));
  if (key.empty()) return false;
  static constexpr std::string_view kPlaceholders[] = {"NOT SET", "0", "NONE", "NULL", "UNKNOWN", "UNDEFINED"};
  return std::find(std::begin(kPlaceholders), std::end(kPlaceholders), key) == std::end(kPlaceholders);
}

std::optional<std::string> TallyClient::parse_result_text(std::string_view answer) {
  if (answer.empty()) return std::nullopt;
  try {
    pugi::xml_document doc;
    const pugi::xml_node root = safe_xml_root(answer, doc);
    // The whole tree is searched for RESULT before NAME, so a RESULT wins even when it stands
    // after a NAME. Only the first element of each tag is looked at: if the first RESULT is empty,
    // the search moves on to NAME.
    for (const char* tag : {"RESULT", "NAME"}) {
      const pugi::xml_node found = root.find_node([tag](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && std::string_view(n.name()) == tag;
      });
      if (!found) continue;
      std::string text = safe_text(found);
      if (!text.empty()) return text;
    }
  } catch (const std::exception& error) {
    logger().debug("_parse_result_text failed: %s", error.what());
  }
  return std::nullopt;
}

std::optional<LoadedCompanies> TallyClient::read_loaded_companies() {
  RequestArgs args;
  args.timeout = 45;
  args.retries = 1;
  args.op_name = "COMPANY_IDENTITY_READ";
  std::optional<std::string> answer;
  try {
    // Goes through `request` and not request_unlocked, so the read passes the lane boundary like
    // other traffic. One retry is allowed, as repeating a read changes nothing in Tally.
    answer = request(XML_GET_COMPANY_LIST, args);
  } catch (const std::exception& error) {
    // An answer that cannot be decoded (or a wait the scheduler cancelled) is an unreadable
    // list: it must refuse the write before the send and leave it unproven after it, never
    // escape and leave a sent write without its proof.
    logger().warning("COMPANY_IDENTITY_READ_FAILED err=%s", std::string(error.what()));
    return std::nullopt;
  }
  if (!answer) return std::nullopt;
  return loaded_companies(*answer, [](std::string_view text, pugi::xml_document& doc) {
    try {
      safe_xml_root(text, doc);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
}

void TallyClient::refuse_write(std::string_view reason, std::string_view message, std::string_view target,
                               std::string_view expected, const std::optional<std::string>& req_id,
                               RequestOutcome* outcome) {
  logger().warning("COMPANY_WRITE_REFUSED reason=%s target=%s expected=%s req_id=%s — nothing sent", reason, target,
                   expected, req_id);
  if (CommandScope* scope = current_scope()) {
    scope->refusals.push_back(RefusalRecord{std::string(reason), std::string(message),
                                            target.empty() ? std::nullopt : std::optional<std::string>(target)});
  }
  if (outcome) outcome->record(COMPANY_GUARD_FAILED, false);
}

std::optional<std::string> TallyClient::guarded_write(std::string_view envelope, int timeout,
                                                       const std::optional<std::string>& req_id,
                                                       std::optional<int> io_priority, RequestOutcome* outcome) {
  CommandScope* scope = current_scope();
  // Empty when there is no scope or it names no company; the envelope must then name the target
  // itself.
  const std::string expected = scope && scope->expected_company ? *scope->expected_company : std::string();
  if (has_document_type(envelope)) {
    refuse_write(WRITE_DOCUMENT_TYPE_REFUSED,
                 "This write carries a document type declaration, which could rename its company. Nothing was sent "
                 "to Tally.",
                 "", expected, req_id, outcome);
    return std::nullopt;
  }
  const std::vector<std::string> named = target_companies(envelope);

  std::string request(envelope);
  std::string target;
  if (!named.empty()) {
    target = named.front();
    // Names are compared by canonical key, so spellings that share a key count as one company. The
    // first spelling is kept as the target.
    const std::string key = canonicalize_company(target);
    for (const std::string& other : named) {
      if (canonicalize_company(other) != key) {
        refuse_write(TARGET_COMPANY_CONFLICT, "This write names more than one Tally company. Nothing was sent to Tally.",
                     target, expected, req_id, outcome);
        return std::nullopt;
      }
    }
    if (!expected.empty() && canonicalize_company(expected) != key) {
      refuse_write(TARGET_COMPANY_CONFLICT,
                   "This write names '" + target + "' but the work is for '" + expected + "'. Nothing was sent to Tally.",
                   target, expected, req_id, outcome);
      return std::nullopt;
    }
  } else if (!expected.empty()) {
    TargetPlacement placed = with_target_company(envelope, expected);
    if (!placed.request) {
      refuse_write(TARGET_COMPANY_NOT_SETTABLE,
                   "The write for '" + expected + "' could not be addressed to that company. Nothing was sent to Tally.",
                   "", expected, req_id, outcome);
      return std::nullopt;
    }
    // Only this branch changes the request, by writing the expected company into it; an envelope
    // that already names its company is sent as it came.
    request = std::move(*placed.request);
    target = expected;
  } else {
    refuse_write(NO_TARGET_COMPANY, "This write does not say which Tally company it is for. Nothing was sent to Tally.",
                 "", "", req_id, outcome);
    return std::nullopt;
  }

  const auto before = read_loaded_companies();
  std::optional<std::string_view> expected_guid;
  if (scope && scope->expected_guid) expected_guid = *scope->expected_guid;
  const BeforeWriteDecision decision = decide_before_write(target, before, expected_guid);
  // A send needs both no reason against it and a GUID. A missing GUID without a reason is refused
  // as IDENTITY_UNREADABLE.
  if (decision.reason || !decision.guid) {
    refuse_write(decision.reason.value_or(std::string(IDENTITY_UNREADABLE)), decision.message, target, expected, req_id,
                 outcome);
    return std::nullopt;
  }
  const std::string guid = *decision.guid;

  RequestArgs send;
  send.timeout = timeout;
  // One send only: after a time-out or reset Tally may already have carried out the import, and a
  // second send could enter it twice.
  send.retries = 0;
  send.req_id = req_id;
  send.retry_on_timeout = false;
  send.io_priority = io_priority;
  send.op_name = "IMPORT";
  std::optional<std::string> answer;
  {
    // The inner block ends the guard right after the send, so the company read below runs outside
    // it.
    CheckedWriteGuard checked;
    answer = request_unlocked(request, send, outcome);
  }

  // Read again even when the send returned nothing, since a write without an answer may still have
  // taken effect. The verdict is measured against the GUID found before the send.
  const auto after = read_loaded_companies();
  const AfterWriteVerdict verdict = decide_after_write(target, guid, after);
  if (scope) scope->proofs.push_back(ProofRecord{target, guid, verdict, answer.has_value()});
  if (verdict == AfterWriteVerdict::SAME) {
    logger().info("COMPANY_WRITE_PROOF target=%s guid=%s req_id=%s — same single company before and after", target,
                  guid, req_id);
  } else {
    logger().critical(
        "COMPANY_WRITE_UNCERTAIN target=%s guid=%s after=%s req_id=%s — the target company could have changed during "
        "the write; read back before anything is sent again",
        target, guid, after_write_name(verdict), req_id);
  }
  // The answer is returned whatever the verdict, so an answer alone does not prove the target;
  // that stands in the scope's ProofRecord.
  return answer;
}

}  // namespace tally_agent
