// The supervisor's persisted state machine in supervisor_state_v2.json: the current state, the
// last 50 transitions and the last 50 refused ones. Each supervisor process loads it at start
// and carries on, so safe mode and an open stale episode outlive a restart or a reboot.
// One object belongs to the supervisor's single thread; saves are atomic, so a reader in
// another process (the tray) never sees half a file. Only `transition` throws
// (std::invalid_argument), and only for a refused or unknown move.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/supervisor/restart_contract.hpp"

namespace tally_agent::supervisor {

inline constexpr int STATE_SCHEMA = 2;
inline constexpr std::size_t REFUSAL_HISTORY = 50;
inline constexpr std::size_t TRANSITION_HISTORY = 50;
inline constexpr std::string_view STATE_V2_FILE = "supervisor_state_v2.json";

class SupervisorState {
 public:
  using ordered_json = nlohmann::ordered_json;

  // Without a data directory the state lives in memory only.
  explicit SupervisorState(std::optional<std::filesystem::path> data_dir,
                           std::shared_ptr<MonotonicClock> monotonic = system_monotonic_clock());

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const ordered_json& data() const { return data_; }
  ordered_json& mutable_data() { return data_; }

  std::optional<std::string> agent_id;
  std::optional<std::string> device_id;
  std::function<void(const ordered_json&)> event_sink;

  // A stored object of this schema replaces the defaults key by key; anything else keeps them.
  const ordered_json& load();
  // Whole object, atomically; a failure leaves the previous file and is not reported.
  void save();

  // Records one move and answers its record; throws for an unknown state or a refused move
  // (after recording one refusal event). A self-transition that repeats the last one kept
  // (same state, reason and action) is counted on that record (`repeated`, `last_decided_at`)
  // instead of stored again, so a run of refused attempts never pushes real changes out of
  // the bounded history.
  ordered_json transition(std::string_view new_state, double now, Action action = Action::DO_NOTHING,
                          std::optional<std::string> reason_code = std::nullopt,
                          const std::vector<std::string>& evidence_codes = {},
                          const std::optional<Observation>& observation = std::nullopt);
  // Applies a state directly (only the name is checked).
  void enter(std::string_view new_state, double now, std::optional<std::string> reason_code = std::nullopt,
             const std::vector<std::string>& evidence_codes = {});

  std::string state() const;
  std::optional<double> previous_stale_at() const;
  // A new connector generation ends the stale episode: the next stale look is a new baseline.
  void clear_previous_stale_at();

 private:
  static ordered_json defaults();
  // Counts `record` on the last kept transition when it repeats it; false when it does not.
  bool fold_repeat(const ordered_json& record);
  void apply(std::string_view new_state, double now, const std::optional<std::string>& reason_code,
             const std::vector<std::string>& evidence_codes);
  void record_refusal(std::string_view previous, std::string_view requested,
                      const std::optional<std::string>& reason_code, std::string_view trigger, double now);

  std::optional<std::filesystem::path> path_;
  std::shared_ptr<MonotonicClock> monotonic_;
  ordered_json data_;
  bool refusal_recorded_ = false;
};

}  // namespace tally_agent::supervisor
