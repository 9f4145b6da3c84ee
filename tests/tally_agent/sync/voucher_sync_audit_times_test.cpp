// The self-audit times file beside the store.
#include "tally_agent/sync/voucher_sync_audit_times.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

// Passed in as the load time. It is a whole number, so the integer written in the JSON below can
// equal it exactly.
constexpr double kNow = 1767614400.0;

TEST(SelfAuditTimes, TimesSurviveARestart) {
  TempDir dir;
  // The name is derived from the marker file: the ending .empty_types.json is replaced and what
  // stands before it stays, dots included, as books.v2 shows. A name without that ending loses
  // only .json.
  const auto file = SelfAuditTimes::beside_markers(dir.path() / "sync.empty_types.json");
  EXPECT_EQ(file, dir.path() / "sync.self_audit.json");
  EXPECT_EQ(SelfAuditTimes::beside_markers(dir.path() / "books.v2.empty_types.json").filename(),
            "books.v2.self_audit.json");
  EXPECT_EQ(SelfAuditTimes::beside_markers(dir.path() / "markers.json").filename(), "markers.self_audit.json");
  {
    log::ScopedCapture log;
    // A missing file is logged and leaves the object empty and usable.
    SelfAuditTimes times(file, kNow);  // no file yet
    EXPECT_TRUE(log->contains("VoucherSync: could not load self-audit times: no file at"));
    EXPECT_FALSE(times.last("Acme"));
    times.stamp("Acme", kNow - 10.5);
    times.stamp("Shree Traders", kNow);
  }
  const auto stored = read_json_object_file(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (nlohmann::json{{"Acme", kNow - 10.5}, {"Shree Traders", kNow}}));
  // A second object over the same file stands for the restarted agent.
  SelfAuditTimes again(file, kNow);
  EXPECT_EQ(again.last("Acme"), kNow - 10.5);
  EXPECT_EQ(again.last("Shree Traders"), kNow);
}

TEST(SelfAuditTimes, OnlyNumbersNotLaterThanTheLoadSurvive) {
  TempDir dir;
  const auto file = dir.path() / "sync.self_audit.json";
  // The limit is inclusive: a time equal to the load is kept, and one half a second later is
  // dropped. A bad entry is dropped alone and does not cost its neighbours.
  ASSERT_TRUE(atomic_write_text(
      file, R"({"Past": 100.0, "Now": 1767614400, "Future": 1767614400.5, "Text": "yesterday", "Null": null, "Flag": true})"));
  SelfAuditTimes times(file, kNow);
  EXPECT_EQ(times.last("Past"), 100.0);
  EXPECT_EQ(times.last("Now"), kNow);
  for (const char* dropped : {"Future", "Text", "Null", "Flag"}) EXPECT_FALSE(times.last(dropped)) << dropped;

  // Cut-off JSON, JSON that is not an object, and an empty file: each one loads as no times at
  // all.
  for (const char* broken : {"{\"Past\": 12", "[1, 2]", ""}) {
    ASSERT_TRUE(atomic_write_text(file, broken));
    log::ScopedCapture log;
    SelfAuditTimes read(file, kNow);
    EXPECT_FALSE(read.last("Past")) << broken;
    EXPECT_TRUE(log->contains("VoucherSync: could not load self-audit times")) << broken;
  }
}

TEST(SelfAuditTimes, AFileThatCannotBeWrittenNeverStopsTheAudit) {
  TempDir dir;
  const auto file = dir.path() / "taken" / "sync.self_audit.json";
  // A folder of that name makes the write fail without relying on file permissions.
  std::filesystem::create_directories(file);  // a folder where the file should be
  SelfAuditTimes times(file, kNow);
  log::ScopedCapture log;
  times.stamp("Acme", kNow);
  // The time is still held in memory, so the cooldown works until the process ends.
  EXPECT_EQ(times.last("Acme"), kNow);
  EXPECT_TRUE(log->contains("VoucherSync: could not persist self-audit times"));
}

}  // namespace
}  // namespace tally_agent
