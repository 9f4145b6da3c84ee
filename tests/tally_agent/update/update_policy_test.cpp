/*
 * Checks when an update has to wait: idle_refusal takes evidence about the running agent and a
 * query for free disk space, and returns the first reason against updating, or nothing. The tests
 * begin with evidence that permits an update and spoil it step by step. Disk space is passed in as
 * a function, so a full or unreadable disk can be simulated.
 */
#include "tally_agent/update/update_policy.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

// The baseline that gives no refusal; the update owner has to be confirmed explicitly.
IdleEvidence idle() {
  IdleEvidence e;
  e.command_phase = "IDLE";
  e.supervisor_update_owner = true;
  return e;
}

// Ignores the path and returns the given number; nullopt stands for a query that failed.
FreeSpaceQuery free_bytes(std::optional<std::uint64_t> n) {
  return [n](const std::filesystem::path&) { return n; };
}

TEST(IdlePolicy, EachRefusalInItsOrderAndTheFirstWins) {
  struct Case {
    const char* name;
    void (*change)(IdleEvidence&);
    const char* code;
  };
  // Most cases also set a condition that ranks later, so they fix the order as well as the code.
  // Reordering the checks in the policy breaks them.
  const Case cases[] = {
      {"write running", [](IdleEvidence& e) { e.write_running = true; e.uncertain_writes = 3; }, "UPDATE_DEFERRED_WRITE_RUNNING"},
      {"uncertain", [](IdleEvidence& e) { e.uncertain_writes = 1; e.command_phase = "COMMAND"; }, "UPDATE_DEFERRED_UNCERTAIN_WRITE"},
      {"unverified", [](IdleEvidence& e) { e.sent_unverified_writes = 2; e.repair_active = true; }, "UPDATE_DEFERRED_UNVERIFIED_WRITE"},
      {"command", [](IdleEvidence& e) { e.command_phase = "COMMAND"; e.repair_active = true; }, "UPDATE_DEFERRED_COMMAND_LOOP_BUSY"},
      {"unknown", [](IdleEvidence& e) { e.command_phase = "UNKNOWN"; }, "UPDATE_DEFERRED_COMMAND_LOOP_BUSY"},
      {"repair", [](IdleEvidence& e) { e.repair_active = true; e.supervisor_update_owner = false; }, "UPDATE_DEFERRED_REPAIR_ACTIVE"},
      {"owner", [](IdleEvidence& e) { e.supervisor_update_owner = false; e.blackout_active = true; }, "UPDATE_OWNER_NOT_CONFIRMED"},
      {"blackout", [](IdleEvidence& e) { e.blackout_active = true; }, "UPDATE_BLACKOUT_WINDOW"},
  };
  for (const auto& c : cases) {
    IdleEvidence e = idle();
    c.change(e);
    // The disk is full too: every earlier refusal comes first.
    EXPECT_EQ(idle_refusal(e, "/data", UPDATE_MIN_FREE_BYTES, free_bytes(0)).value_or("none"), c.code) << c.name;
  }
}

TEST(IdlePolicy, FreeSpaceDecidesLast) {
  const auto e = idle();
  // The limit itself is enough: one byte less is refused, the exact number passes.
  EXPECT_EQ(idle_refusal(e, "/d", UPDATE_MIN_FREE_BYTES, free_bytes(UPDATE_MIN_FREE_BYTES - 1)).value_or("none"),
            "UPDATE_DISK_SPACE_LOW");
  // An unknown amount of free space counts as too little.
  EXPECT_EQ(idle_refusal(e, "/d", UPDATE_MIN_FREE_BYTES, free_bytes(std::nullopt)).value_or("none"),
            "UPDATE_DISK_SPACE_LOW");
  EXPECT_FALSE(idle_refusal(e, "/d", UPDATE_MIN_FREE_BYTES, free_bytes(UPDATE_MIN_FREE_BYTES)));
  // The real query over a real folder answers a number.
  EXPECT_TRUE(free_space_bytes(std::filesystem::temp_directory_path()).has_value());
}

}  // namespace
}  // namespace tally_agent
