/*
 * Turns the service's callbacks into a map of support hooks and runs the two verification
 * requests, with each path answering through a CommandResult. A hook enters the map only when its
 * callback is set, apart from the log hook, which needs none. The verification functions gather
 * the company and the payload's fields first, then call the submit callback and turn its outcome
 * record, or a std::exception, into the answer. Text fields are read leniently: a wrong type
 * counts as not given.
 */
#include "tally_agent/service/support_commands.hpp"

#include <stdexcept>
#include <utility>

#include "tally_agent/common/text.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {
namespace {

using ordered_json = nlohmann::ordered_json;

CommandResult answered(std::string_view action, std::string message) {
  CommandResult r;
  return r.set("success", true).set("action", std::string(action)).set("message", std::move(message));
}

// The trimmed text under `key`, or empty text.
std::string payload_text(const ordered_json& payload, const char* key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return trim_text(it->get<std::string>());
}

// An unset probe, a probe without an answer and a blank name all become nothing, so callers need
// one test. A usable name is passed on untrimmed.
std::optional<std::string> known_active_company(const VerificationInputs& inputs) {
  if (!inputs.active_company) return std::nullopt;
  auto company = inputs.active_company();
  if (company && trim_view(*company).empty()) return std::nullopt;
  return company;
}

// The outcome record of a fetch-and-submit as the callback's answer.
CommandResult from_outcome(const ordered_json& outcome) {
  CommandResult r;
  const auto submitted = outcome.is_object() ? outcome.find("submitted") : outcome.end();
  // Success needs a boolean true under `submitted`; the text "true" or the number 1 does not
  // count. The record goes into `result` either way.
  const bool ok = outcome.is_object() && submitted != outcome.end() && submitted->is_boolean() && submitted->get<bool>();
  return r.set("success", ok).set("result", outcome);
}

}  // namespace

SupportHandlers make_support_handlers(SupportCommandInputs in) {
  // The lambdas outlive this call and its parameter, so the inputs move into one object that they
  // own jointly.
  auto shared = std::make_shared<SupportCommandInputs>(std::move(in));
  SupportHandlers hooks;
  if (shared->force_master_sync) {
    hooks["resync_masters"] = [shared](const CommandPayload&) {
      shared->force_master_sync();
      return answered("RESYNC_MASTERS", "Master resync triggered.");
    };
  }
  if (shared->force_voucher_sync) {
    hooks["resync_vouchers"] = [shared](const CommandPayload&) {
      shared->force_voucher_sync();
      return answered("RESYNC_VOUCHERS", "Voucher resync triggered.");
    };
    hooks["clear_watermark"] = [shared](const CommandPayload& payload) {
      const std::string company = payload_text(payload, "company");
      // An absent or blank company becomes no scope at all, not a scope with an empty name.
      const std::optional<std::string> scope = company.empty() ? std::nullopt : std::optional<std::string>(company);
      // The backfill checkpoints go with the watermarks: left behind, the next run would
      // resume an old backfill cursor instead of starting over.
      const int removed = shared->db ? shared->db->reset_voucher_sync_position(scope) : 0;
      // Triggered after the reset, so that the new run starts from the cleared position; it is
      // triggered even when nothing was removed.
      shared->force_voucher_sync();
      return answered("CLEAR_VOUCHER_WATERMARK",
                      "Cleared " + std::to_string(removed) + " watermark(s); voucher resync triggered.")
          .set("removed", removed);
    };
  }
  if (shared->request_restart) {
    hooks["restart"] = [shared](const CommandPayload&) {
      shared->request_restart();
      return answered("RESTART_CONNECTOR", "Restart scheduled.");
    };
  }
  // The std::invalid_argument that collect throws for a bad number is not caught here and reaches
  // the hook's caller.
  hooks["collect_logs"] = [shared](const CommandPayload& payload) { return support_logs::collect(payload, shared->logs); };
  return hooks;
}

CommandResult run_fetch_verification(const VerificationInputs& inputs, const ordered_json& payload) {
  try {
    const auto company = known_active_company(inputs);
    const std::string from = payload_text(payload, "period_from");
    const std::string to = payload_text(payload, "period_to");
    // Tested before the callback, so a request without a period answers MISSING_CONTEXT even where
    // verification is not wired.
    if (!company || from.empty() || to.empty()) {
      return CommandResult::failure("MISSING_CONTEXT", "company/period required");
    }
    // Thrown inside the try, so it becomes a FETCH_STATS_FAILED answer with this text instead of
    // the library's message for calling an empty std::function.
    if (!inputs.fetch_and_submit_verification) throw std::runtime_error("voucher verification is not available");
    return from_outcome(inputs.fetch_and_submit_verification(*company, from, to));
  } catch (const std::exception& error) {
    return CommandResult::failure("FETCH_STATS_FAILED", error.what());
  }
}

CommandResult run_fetch_master_verification(const VerificationInputs& inputs, const ordered_json& payload) {
  try {
    const auto company = known_active_company(inputs);
    const std::string master_type = payload_text(payload, "master_type");
    if (!company || master_type.empty()) {
      return CommandResult::failure("MISSING_CONTEXT", "company/master_type required");
    }
    // Caught below like a failure of the operation itself, and answered as FETCH_MASTER_FAILED.
    if (!inputs.fetch_and_submit_master_verification) {
      throw std::runtime_error("master verification is not available");
    }
    return from_outcome(inputs.fetch_and_submit_master_verification(*company, master_type));
  } catch (const std::exception& error) {
    return CommandResult::failure("FETCH_MASTER_FAILED", error.what());
  }
}

}  // namespace tally_agent
