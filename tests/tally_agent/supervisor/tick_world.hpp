// A fake world for the watchdog's tick: process probes, stops and starts are a table in the
// test, the beacon is a real file, the state files are real files in a temp directory and the
// clock is a manual one, so each tick runs in milliseconds. Shared by the tick's tests and the
// tests of its wired pieces.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/supervisor/beacon_fixture.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"
#include "tally_agent/supervisor/supervisor_tick.hpp"

namespace tally_agent::supervisor {
namespace tick_world {

inline constexpr const char* kExe = "/opt/wexel/wexel_connector_tray";

namespace fs = std::filesystem;

struct FakeProcess {
  bool alive = true;
  Identity identity = Identity::kTrue;
  double created = 0;
  bool ignores_term = false;
};

// The installation's ids name its shutdown event, which is machine-wide: ids of their own keep
// a stop in one test from reaching a listening child of another test running beside it.
inline std::string unique_id(const std::string& prefix) {
  static int counter = 0;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class FakeWorld {
 public:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testing::TempDir dir;
  std::string device_id = unique_id("dev");
  std::string agent_id = unique_id("agent");
  std::map<int, FakeProcess> procs;
  std::vector<std::string> events;
  int next_pid = 5000;
  bool start_fails = false;

  fs::path path(const std::string& name) const { return dir.path() / name; }

  int spawn_connector() {
    const int pid = next_pid++;
    procs[pid] = FakeProcess{true, Identity::kTrue, clock->now() - 1};
    std::ofstream(path("connector.lock")) << pid;
    return pid;
  }
  void beacon(int pid, double written_at) {
    auto fields = testing_support::beacon_fields(pid, procs[pid].created, "nonce-" + std::to_string(pid), written_at, kExe);
    fields.device_id = device_id;
    fields.agent_id = agent_id;
    ASSERT_TRUE(write_beacon(path("connector_freshness.json"), build_beacon(fields)));
  }

  SupervisorConfig config() const {
    SupervisorConfig c;
    c.device_id = device_id;
    c.agent_id = agent_id;
    c.lock_file = path("connector.lock");
    c.freshness_file = path("connector_freshness.json");
    c.state_file = path("supervisor_state.json");
    c.role_health_dir = dir.path();
    return c;
  }

  SupervisorWorld world() {
    SupervisorWorld w;
    w.clocks = Clocks::manual(clock);
    w.stop_grace_s = 3;
    w.probes.running = [this](std::optional<int> pid) { return pid && procs.count(*pid) && procs[*pid].alive; };
    w.probes.identity = [this](std::optional<int> pid, const std::vector<std::string>&) {
      return pid && procs.count(*pid) ? procs[*pid].identity : Identity::kUnknown;
    };
    w.probes.create_time = [this](std::optional<int> pid) -> std::optional<double> {
      if (!pid || !procs.count(*pid)) return std::nullopt;
      return procs[*pid].created;
    };
    w.probes.image_path = [](std::optional<int>) { return std::optional<std::string>("/opt/wexel/wexel_connector_tray"); };
    w.probes.another_supervisor = [](const fs::path&, int, const std::vector<std::string>&) { return false; };
    w.probes.own_pid = [] { return 1; };
    w.control.alive = [this](int pid) { return procs.count(pid) && procs[pid].alive; };
    w.control.polite_stop = [this](int pid) {
      events.push_back("term:" + std::to_string(pid));
      if (!procs[pid].ignores_term) procs[pid].alive = false;
      return true;
    };
    w.control.force_stop = [this](int pid) {
      events.push_back("kill:" + std::to_string(pid));
      procs[pid].alive = false;
      return true;
    };
    w.start = [this]() -> std::optional<int> {
      // What a new connector sees at its start must already be on disk.
      const auto limiter_file = read_ordered_json_file(path("supervisor_state.json"));
      const auto state_file = read_ordered_json_file(path("supervisor_state_v2.json"));
      events.push_back(std::string("start:limiter_saved=") +
                       (limiter_file && !(*limiter_file)["limiter"]["history"].empty() ? "yes" : "no") +
                       ":state=" + (state_file ? (*state_file)["state"].get<std::string>() : "none"));
      if (start_fails) return std::nullopt;
      return spawn_connector();
    };
    return w;
  }
};

inline std::vector<std::string> moves(const fs::path& state_file) {
  std::vector<std::string> out;
  const auto data = read_ordered_json_file(state_file);
  if (!data) return out;
  for (const auto& t : (*data)["transitions"]) {
    out.push_back(t["previous_state"].get<std::string>() + ">" + t["new_state"].get<std::string>());
  }
  return out;
}

}  // namespace tick_world
}  // namespace tally_agent::supervisor
