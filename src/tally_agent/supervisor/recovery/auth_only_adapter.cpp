/*
 * Supplies the callbacks an executor needs for an auth-only repair: requesting a new credential,
 * swapping it in, restarting the connector and proving that it recovered. They share one inputs
 * object and one AdapterState, both held by shared pointers. Restart stores the beacon seen
 * beforehand as the baseline and verification measures loop movement against it, so verification
 * is meaningful only after restart. Failures of the swap and the restart are logged here and
 * handed back as values.
 */
#include "tally_agent/supervisor/recovery/auth_only_adapter.hpp"

#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"
#include "tally_agent/supervisor/recovery/credential_activation.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/recovery/recovery_reissue_client.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery {
namespace {

using nlohmann::json;

// Only a JSON integer counts; a float such as 3.0 or a text gives nothing, which loop_moved_since
// treats as no usable sequence.
std::optional<long long> loop_sequence(const std::optional<json>& beacon) {
  if (!beacon || !beacon->is_object()) return std::nullopt;
  const auto it = beacon->find("loop_sequence");
  if (it == beacon->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

bool names_its_generation(const json& beacon) {
  const auto it = beacon.find("start_nonce");
  return it != beacon.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

json or_null(const std::optional<double>& v) { return v ? json(*v) : json(); }
json or_null(const std::optional<long long>& v) { return v ? json(*v) : json(); }

// One reading of the beacon file. The defaults describe a failed look, and that is what is
// returned when no beacon can be read.
struct Look {
  std::optional<double> age_s;
  std::optional<long long> sequence;
  json version;
  bool ok = false;
};

Look look_at(const LiveDepsInputs& in, const AdapterState& state) {
  Look look;
  const auto beacon = supervisor::read_beacon(in.freshness_file);
  if (!beacon) return look;
  if (const auto written = supervisor::beacon_write_time(*beacon)) {
    // Clamped at zero, so a beacon time slightly ahead of this clock is not reported as a negative
    // age.
    look.age_s = std::max(0.0, in.link->now() - *written);
  }
  look.sequence = loop_sequence(beacon);
  look.version = beacon->value("connector_version", json());
  // A recent write alone is not enough, because the old process may have written just before it
  // was stopped; the loop must also have moved since the baseline.
  look.ok = look.age_s && *look.age_s <= RECOVERY_FRESH_MAX_S && loop_moved_since(state.baseline_beacon, *beacon);
  return look;
}

json device_evidence(const Look& look, bool with_version) {
  json out = {{"freshness_age_s", or_null(look.age_s)}, {"loop_sequence", or_null(look.sequence)}};
  if (with_version) out["connector_version"] = look.version;
  return out;
}

// The verdict of both sides: `ok` only when the cloud side passed too (it runs only after the
// device side passed), and "DEVICE" as the stage that failed unless the device side passed.
json verdict_of(const std::string& device_id, bool device_ok, bool backend_ok, const json& evidence) {
  json verdict = {{"ok", device_ok && backend_ok},
                  {"device_id", device_id},
                  {"device_side_verified", device_ok},
                  {"backend_side_verified", backend_ok},
                  {"stage", device_ok ? "BACKEND" : "DEVICE"}};
  // Copied last, so an evidence key named like a verdict field would replace it. The keys used in
  // this file do not collide.
  for (auto it = evidence.begin(); it != evidence.end(); ++it) verdict[it.key()] = it.value();
  return verdict;
}

}  // namespace

// With a baseline of 50 in the same generation, 50 fails and 51 passes. A new process counts
// afresh, so a beacon naming a different generation passes from 1 on, though 1 is below 50. A
// beacon naming no generation must exceed 50. With no baseline sequence there is nothing to beat
// and any look passes.
bool loop_moved_since(const std::optional<json>& baseline, const json& look) {
  const auto before = loop_sequence(baseline);
  if (!before) return true;
  const auto now = loop_sequence(std::optional<json>(look));
  if (!now) return false;
  if (names_its_generation(look) && !supervisor::same_generation(baseline, look)) return *now >= 1;
  return *now > *before;
}

LiveDeps build_live_deps(LiveDepsInputs inputs) {
  auto in = std::make_shared<LiveDepsInputs>(std::move(inputs));
  if (!in->sleep) {
    // Captures the sleeper rather than the inputs: a function stored inside the inputs that also
    // held them would form a cycle and they would not be released.
    auto sleeper = in->link->clocks().sleeper;
    in->sleep = [sleeper](double s) { sleeper->sleep_for(s); };
  }
  auto state = std::make_shared<AdapterState>();
  ExecutorDeps deps;

  deps.enter_safe_mode = [state] {
    state->protection_active = true;
    supervisor_logger().warning("AUTH_ONLY: TEST_PROTECTION_ACTIVE (posting NOT enforced — operator keeps machine idle)");
  };
  deps.exit_safe_mode = [state] {
    state->protection_active = false;
    supervisor_logger().warning("AUTH_ONLY: TEST_PROTECTION_RELEASED");
  };
  deps.request_reissue = [in] { return request_reissue(*in->link, *in->identity, in->reason_code, in->repair_id); };
  deps.activate_credential = [in](const std::string& token) {
    // Loaded at each activation from the directory of the identity file. The specific refusal code
    // goes only to the log; the caller receives the general activation error.
    const auto rules = load_token_rules(in->identity_path.parent_path());
    const auto done = activate_new_credential(in->identity_path, token, in->device_id, rules);
    if (done.ok()) return CredentialSwapOutcome{true, {}};
    supervisor_logger().warning("AUTH_ONLY: credential swap refused: %s", done.code);
    return CredentialSwapOutcome{false, std::string(CREDENTIAL_ACTIVATION_ERROR)};
  };
  deps.restart_connector = [in, state] {
    // Must be read before the restart. Read afterwards, it could already be the new process's own
    // beacon, and verification would then demand further movement from it.
    state->baseline_beacon = supervisor::read_beacon(in->freshness_file);
    try {
      const json answer = in->restart(in->repair_id);
      // Both flags must be the boolean true; a missing flag or a text "true" leaves the restart
      // unconfirmed.
      const bool confirmed = answer.is_object() && answer.value("start_confirmed", json()) == json(true) &&
                             answer.value("process_identity_verified", json()) == json(true);
      if (!confirmed) {
        supervisor_logger().warning("AUTH_ONLY: repair restart failed: %s",
                    answer.is_object() ? value_text(answer.value("outcome", json()), "unconfirmed") : "no answer");
      }
      return confirmed;
    } catch (const std::exception& e) {
      supervisor_logger().warning("AUTH_ONLY: repair restart failed: %s", e.what());
      return false;
    }
  };
  deps.verify_recovered = [in, state]() -> std::optional<json> {
    Look look;
    for (int i = 0; i < VERIFY_LOOKS; ++i) {
      look = look_at(*in, *state);
      if (look.ok) break;
      // No sleep follows the last look, so a failing device side waits one interval fewer than it
      // looks.
      if (i + 1 < VERIFY_LOOKS) in->sleep(VERIFY_POLL_S);
    }
    if (!look.ok) {
      return verdict_of(in->device_id, false, false, device_evidence(look, false));
    }
    bool backend_ok = false;
    // This status stays when no verifier is given; the verdict is then not ok, with BACKEND as its
    // stage.
    json backend_status = "NO_BACKEND_VERIFIER";
    if (in->verifier) {
      for (int i = 0; i < VERIFY_LOOKS; ++i) {
        const json answer = (*in->verifier)(in->repair_id);
        backend_status = answer.is_object() ? answer.value("status", json()) : json();
        if (answer.is_object() && truthy(answer.value("backend_side_verified", json()))) {
          backend_ok = true;
          break;
        }
        // The cloud says the device is not who it claims: no further query can change that.
        if (backend_status == json("SECURITY_MISMATCH")) break;
        if (i + 1 < VERIFY_LOOKS) in->sleep(VERIFY_POLL_S);
      }
    }
    // Describes the look that passed; the beacon is not read again while the cloud side is being
    // asked.
    json evidence = device_evidence(look, true);
    evidence["backend_status"] = backend_status;
    return verdict_of(in->device_id, true, backend_ok, evidence);
  };
  // The caller gets the same state object the callbacks use, so it sees the protection flag and
  // baseline as they change.
  return LiveDeps{std::move(deps), std::move(state)};
}

}  // namespace tally_agent::recovery
