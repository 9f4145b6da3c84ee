// The empty-type marker file beside the store.
#include "tally_agent/sync/voucher_sync_markers.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

// The marker file takes its name from the store, so sync.db gives sync.empty_types.json. Whether a
// call writes is tested by deleting the file and looking whether it comes back.
TEST(EmptyTypeMarkers, MarksSurviveARestartAndOnlyRealChangesRewriteTheFile) {
  TempDir dir;
  const auto file = EmptyTypeMarkers::beside_store(dir.path() / "sync.db");
  EXPECT_EQ(file.filename(), "sync.empty_types.json");
  {
    // This object is gone before the file is read, so what the second one returns can only have
    // come from disk.
    EmptyTypeMarkers markers(file);
    EXPECT_FALSE(markers.marked_at("Acme", "Sales"));
    markers.mark("Acme", "Sales", 1767614400.5);
    markers.mark("Acme", "Journal", 1767614401);
  }
  const auto stored = read_json_object_file(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["Acme|Sales"], 1767614400.5);

  EmptyTypeMarkers again(file);
  EXPECT_EQ(again.marked_at("Acme", "Sales"), 1767614400.5);
  // The marks stay in memory after the file is removed. Clearing Sales then writes the whole
  // remaining set, which is why Journal is back in the file.
  std::filesystem::remove(file);
  again.clear("Acme", "Purchase");  // never marked: the file is not written
  EXPECT_FALSE(std::filesystem::exists(file));
  again.clear("Acme", "Sales");
  const auto rewritten = read_json_object_file(file);
  ASSERT_TRUE(rewritten);
  EXPECT_FALSE(rewritten->contains("Acme|Sales"));
  EXPECT_TRUE(rewritten->contains("Acme|Journal"));
}

// One value of the wrong kind costs only its own entry, while text that is not a JSON object gives
// no entries at all and a log line.
TEST(EmptyTypeMarkers, ABrokenFileReadsAsNoMarkersAndNonNumbersAreSkipped) {
  TempDir dir;
  const auto file = dir.path() / "sync.empty_types.json";
  ASSERT_TRUE(atomic_write_text(file, R"({"Acme|Sales": 12.5, "Acme|Journal": "yesterday", "Acme|Receipt": null})"));
  EmptyTypeMarkers mixed(file);
  EXPECT_EQ(mixed.marked_at("Acme", "Sales"), 12.5);
  EXPECT_FALSE(mixed.marked_at("Acme", "Journal"));
  EXPECT_FALSE(mixed.marked_at("Acme", "Receipt"));

  for (const char* broken : {"{\"Acme|Sales\": 12", "[1, 2]", ""}) {
    ASSERT_TRUE(atomic_write_text(file, broken));
    // The capture has to be open before the object is built, because the constructor is what loads
    // the file and logs.
    log::ScopedCapture log;
    EmptyTypeMarkers markers(file);
    EXPECT_FALSE(markers.marked_at("Acme", "Sales")) << broken;
    EXPECT_TRUE(log->contains("VoucherSync: could not load empty-type markers")) << broken;
  }
}

TEST(EmptyTypeMarkers, AFileThatCannotBeWrittenNeverStopsTheMarking) {
  TempDir dir;
  const auto file = dir.path() / "taken" / "sync.empty_types.json";
  // The mark is kept in memory even though the write fails, so the running process still knows the
  // type is empty.
  std::filesystem::create_directories(file);  // a folder where the file should be
  EmptyTypeMarkers markers(file);
  log::ScopedCapture log;
  markers.mark("Acme", "Sales", 5);
  EXPECT_EQ(markers.marked_at("Acme", "Sales"), 5);
  EXPECT_TRUE(log->contains("VoucherSync: could not persist empty-type markers"));
}

}  // namespace
}  // namespace tally_agent
