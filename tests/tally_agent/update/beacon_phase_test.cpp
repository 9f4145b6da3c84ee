// The beacon phase as the updater, the tray and the supervisor read it, from beacons written
// by the connector's own writer into a real data directory.
#include "tally_agent/update/beacon_phase.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "tally_agent/common/file_times.hpp"
#include "tally_agent/supervisor/evidence/connector_freshness.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

class BeaconPhase : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "connector_freshness.json"; }
  double written_at() const { return *file_mtime_epoch(file()); }
  void write(const std::string& phase, const std::string& role = "connector") {
    supervisor::FreshnessWrite fields;
    fields.phase = phase;
    fields.role = role;
    ASSERT_TRUE(supervisor::write_freshness_atomic(file(), fields, 1'800'000'000.0));
  }
  testing::TempDir dir;
};

TEST_F(BeaconPhase, AFreshConnectorBeaconGivesItsPhaseUpperCased) {
  struct Case {
    std::string phase;
    std::string expected;
  };
  for (const Case& c : {Case{"IDLE", "IDLE"}, Case{"COMMAND", "COMMAND"}, Case{"command", "COMMAND"}}) {
    write(c.phase);
    EXPECT_EQ(connector_beacon_phase(dir.path(), written_at() + 5), c.expected) << c.phase;
  }
  // The default clock is the wall clock: a beacon written just now counts.
  EXPECT_EQ(connector_beacon_phase(dir.path()), "COMMAND");
}

TEST_F(BeaconPhase, ABeaconThatProvesNothingAboutNowIsUnknown) {
  EXPECT_EQ(connector_beacon_phase(dir.path()), "UNKNOWN");  // no file

  write("COMMAND");
  EXPECT_EQ(connector_beacon_phase(dir.path(), written_at() + 120), "COMMAND");
  EXPECT_EQ(connector_beacon_phase(dir.path(), written_at() + 120.5), "UNKNOWN");  // too old

  write("COMMAND", "supervisor");
  EXPECT_EQ(connector_beacon_phase(dir.path(), written_at()), "UNKNOWN");  // another role

  for (const char* text : {"", "{}", "not json", "[1,2]", R"({"role":"connector"})", R"({"phase":7})"}) {
    std::ofstream(file(), std::ios::trunc) << text;
    EXPECT_EQ(connector_beacon_phase(dir.path(), written_at()), "UNKNOWN") << text;
  }
  std::ofstream(file(), std::ios::trunc) << R"({"phase":"idle"})";  // no role: still the connector's
  EXPECT_EQ(connector_beacon_phase(dir.path(), written_at()), "IDLE");
}

}  // namespace
}  // namespace tally_agent
