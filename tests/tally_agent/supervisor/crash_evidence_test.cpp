// The crash watcher on real dump folders: dumps present at start never count, three new dumps
// within 600 s are a crash loop (and 601 s apart are not), a sidecar with the dump's hash and
// what the processes were doing, the disk floor (counted, not collected, no sidecar), a folder
// that cannot be listed forgets nothing, and retention that deletes reviewed dumps only.
#include "tally_agent/supervisor/crash_evidence.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"

namespace tally_agent::supervisor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempDir;
// The tests pass time in as plain seconds counted from this fixed instant and never read the clock
// for a scan. Whole seconds at this size are exact in a double, so the checks at exactly 600 s and
// at 601 s are not blurred by rounding.
constexpr double T0 = 1'800'000'000.0;

// Binary mode keeps the bytes as given, which the size and hash checks rely on. The temporary
// stream closes at the end of the statement, so the content is on disk before the next scan looks.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Builds a probe that never fails and ignores the path. The free figure is copied into the lambda,
// so the probe may outlive the caller's variable.
DiskProbe probe_with_free(std::uint64_t free_bytes) {
  return [free_bytes](const fs::path&, std::string*) {
    return std::optional<platform::DiskSpace>(platform::DiskSpace{free_bytes, free_bytes * 2});
  };
}

// Owns its copy of the event name, because the callback receives only a string_view, which need
// not stay valid after the call.
struct Emitted {
  std::string event;
  event_log::EventFields fields;
};

// Holds the folders and the outside world of one watcher. The callbacks made in make() capture
// this, so the rig must outlive the watcher and stay where it is. The member order matters too:
// dumps and data are built from dir, which therefore has to come first.
struct WatcherRig {
  TempDir dir{"crash-evidence"};
  fs::path dumps = dir / "dumps";
  fs::path data = dir / "data";
  std::vector<Emitted> emitted;
  // A single JSON object and not a list, the form in which one lone log entry arrives here. The
  // first test checks that the record still holds a list.
  std::optional<std::string> crash_log = std::string(R"({"TimeCreated":"now","Id":1000,"Message":"x"})");
  // Exactly the floor, the lowest value at which evidence is still collected, so tests that do not
  // care about the disk get sidecars.
  std::uint64_t free_bytes = MIN_FREE_BYTES;

  WatcherRig() {
    fs::create_directories(dumps);
    fs::create_directories(data);
  }
  // The probe and the log query read the rig's members at call time. A test can therefore change
  // free_bytes or crash_log between two scans and the same watcher sees the new value.
  CrashWatcher make() {
    CrashWatcherOptions options;
    options.folder = DumpFolder{dumps, [this](const fs::path& p, std::string* e) { return probe_with_free(free_bytes)(p, e); }};
    options.data_dir = data;
    // The expectations sit inside the callback, so they check the window and the timeout whenever
    // the watcher asks for the log.
    options.crash_log_query = [this](int window_s, double timeout_s) {
      EXPECT_EQ(window_s, 600);
      EXPECT_EQ(timeout_s, 45.0);
      return crash_log;
    };
    options.emit = [this](std::string_view event, const event_log::EventFields& fields) {
      emitted.push_back({std::string(event), fields});
    };
    return CrashWatcher(std::move(options));
  }
};

// Runs one watcher through time: baseline, then new dumps at T0, T0+300 and T0+600. The order
// matters, since the baseline has to see the two old dumps before the first scan. The mixed-case
// extensions show that .DMP and .Dmp are taken as dumps as well.
TEST(CrashEvidence, OldDumpsNeverCountAndThreeNewWithin600sAreACrashLoop) {
  WatcherRig rig;
  write_file(rig.dumps / "old-1.dmp", "old");
  write_file(rig.dumps / "old-2.DMP", "old");
  write_file(rig.dumps / "notes.txt", "not a dump");
  write_file(rig.data / "health-connector.json", R"({"pid": 42, "role": "connector"})");
  write_file(rig.data / "health-tray.json", "{broken");
  // Three lines, out of time order and with one that does not parse. The record must hold the two
  // good ones, sorted, so a broken line costs only itself.
  write_file(rig.data / "events-connector.jsonl",
             "{\"ts\":\"2027-01-01T00:00:02Z\",\"event\":\"B\"}\nnot json\n{\"ts\":\"2027-01-01T00:00:00Z\",\"event\":\"A\"}\n");
  CrashWatcher watcher = rig.make();
  watcher.baseline();
  EXPECT_TRUE(watcher.scan(T0).empty());

  write_file(rig.dumps / "crash-a.dmp", "dump bytes a");
  auto found = watcher.scan(T0);
  ASSERT_EQ(found.size(), 1u);
  const ordered_json& record = found[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  // Comparing the vectors pins the order of the keys as well as their names, because ordered_json
  // iterates in insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "dump_name", "dump_size", "dump_sha256", "created_at", "version",
                                            "build_id", "events_before_crash", "role_health", "windows_events",
                                            "analysis"}));
  EXPECT_EQ(record["dump_name"], "crash-a.dmp");
  EXPECT_EQ(record["dump_size"], 12);
  EXPECT_EQ(record["dump_sha256"], sha256_hex("dump bytes a"));
  ASSERT_EQ(record["events_before_crash"].size(), 2u);
  EXPECT_EQ(record["events_before_crash"][0]["event"], "A");  // sorted by ts
  // health-tray.json holds broken JSON and is left out, so one entry remains and the record is
  // still made.
  EXPECT_EQ(record["role_health"].size(), 1u);
  EXPECT_EQ(record["role_health"]["health-connector.json"]["pid"], 42);
  ASSERT_EQ(record["windows_events"].size(), 1u);  // a single entry becomes a one-element list
  EXPECT_EQ(record["analysis"], nullptr);
  // The sidecar's name is the full dump name plus a suffix, extension included. It must read back
  // equal to the record that scan() returned.
  const auto sidecar = read_ordered_json_file(rig.dumps / "crash-a.dmp.evidence.json");
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(*sidecar, record);
  ASSERT_EQ(rig.emitted.size(), 1u);
  EXPECT_EQ(rig.emitted[0].event, "PROCESS_CRASH_DETECTED");
  EXPECT_EQ(rig.emitted[0].fields.severity, "CRITICAL");
  EXPECT_EQ(rig.emitted[0].fields.reason_code, "NATIVE_CRASH_DUMP");
  EXPECT_EQ((*rig.emitted[0].fields.details)["dump_sha256"], sha256_hex("dump bytes a"));
  EXPECT_EQ(watcher.must_enter_safe_mode(T0), std::nullopt);

  rig.crash_log = std::string("not json");  // a failing log query stores an empty list
  write_file(rig.dumps / "crash-b.dmp", "b");
  found = watcher.scan(T0 + 300);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["windows_events"], ordered_json::array());
  EXPECT_EQ(watcher.must_enter_safe_mode(T0 + 300), std::nullopt);

  write_file(rig.dumps / "crash-c.Dmp", "c");
  EXPECT_EQ(watcher.scan(T0 + 600).size(), 1u);
  // The crashes are 600, 300 and 0 s old at this moment, so the three of them lie inside the
  // window.
  EXPECT_EQ(watcher.recent_crash_count(T0 + 600), 3);
  EXPECT_EQ(watcher.must_enter_safe_mode(T0 + 600), "CRASH_LOOP");  // exactly 600 s old still counts
  EXPECT_EQ(watcher.health_fields(T0 + 600)["crash_loop"], true);
  EXPECT_EQ(watcher.must_enter_safe_mode(T0 + 601), std::nullopt);  // the first is now too old

  // A name reported once is never reported again, even when the file is written anew.
  fs::remove(rig.dumps / "crash-a.dmp");
  EXPECT_TRUE(watcher.scan(T0 + 602).empty());
  write_file(rig.dumps / "crash-a.dmp", "again");
  EXPECT_TRUE(watcher.scan(T0 + 603).empty());
  // At T0+603 the crashes are 603, 303 and 3 s old. The first has left the window and its
  // rewritten file adds nothing, which leaves 2.
  EXPECT_EQ(watcher.recent_crash_count(T0 + 603), 2);
}

TEST(CrashEvidence, DiskFloorCountsTheCrashButCollectsNothing) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> free_bytes;  // nothing: the volume cannot be read
    bool collected;
    const char* reason_prefix;
  };
  const std::vector<Case> cases = {
      {"one byte below the floor", MIN_FREE_BYTES - 1, false, "DISK_FREE_BELOW_FLOOR"},
      {"exactly the floor", MIN_FREE_BYTES, true, ""},
      {"unreadable volume", std::nullopt, false, "DISK_UNREADABLE: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherRig rig;
    CrashWatcherOptions options;
    options.folder.path = rig.dumps;
    // Stands in for the rig's own probe so that the unreadable case can return nothing and give an
    // error text. The other cases report the free bytes of their row.
    options.folder.disk_probe = [&](const fs::path&, std::string* error) -> std::optional<platform::DiskSpace> {
      if (!c.free_bytes) {
        if (error) *error = "Input/output error";
        return std::nullopt;
      }
      return platform::DiskSpace{*c.free_bytes, *c.free_bytes * 2};
    };
    // The log query yields nothing at all here, and the row at the floor must still get its
    // sidecar.
    options.crash_log_query = [](int, double) { return std::optional<std::string>(); };
    options.emit = [&](std::string_view event, const event_log::EventFields& fields) {
      rig.emitted.push_back({std::string(event), fields});
    };
    CrashWatcher watcher(std::move(options));
    watcher.baseline();
    write_file(rig.dumps / "crash.dmp", "dump");
    const auto found = watcher.scan(T0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(watcher.recent_crash_count(T0), 1);  // counted either way
    EXPECT_EQ(fs::exists(rig.dumps / "crash.dmp.evidence.json"), c.collected);
    EXPECT_TRUE(fs::exists(rig.dumps / "crash.dmp"));  // nothing deleted to make room
    ASSERT_EQ(rig.emitted.size(), 1u);
    if (c.collected) {
      // One crash is below the three of a crash loop, so with its evidence collected there is no
      // reason for safe mode. In the other branch the same single crash is enough, because its
      // evidence was refused.
      EXPECT_EQ(watcher.must_enter_safe_mode(T0), std::nullopt);
      EXPECT_EQ(rig.emitted[0].fields.reason_code, "NATIVE_CRASH_DUMP");
      EXPECT_EQ(watcher.health_fields(T0)["evidence_action_required"], nullptr);
    } else {
      EXPECT_EQ(found[0]["collection_skipped"], true);
      // rfind with position 0 is a starts-with test, so the rest of the reason, such as the error
      // text, is left open.
      EXPECT_EQ(found[0]["reason"].get<std::string>().rfind(c.reason_prefix, 0), 0u);
      EXPECT_EQ(watcher.must_enter_safe_mode(T0), "EVIDENCE_STORAGE_BLOCKED");
      EXPECT_EQ(rig.emitted[0].fields.reason_code, "EVIDENCE_STORAGE_BLOCKED");
      EXPECT_EQ((*rig.emitted[0].fields.details)["note"], "collection refused; existing evidence preserved");
      EXPECT_EQ(watcher.health_fields(T0)["evidence_storage_blocked"], true);
      // Low disk without a crash in the window is no reason.
      EXPECT_EQ(watcher.must_enter_safe_mode(T0 + 601), std::nullopt);
    }
  }
}

// Ways a dump folder exists but cannot be listed, each applied to the folder and undone.
struct Unlistable {
  const char* name;
  void (*make)(const fs::path& folder);
};
// The link's target is its own name, resolved in its own parent folder, so it points at itself.
// Opening it fails as a loop and not as a missing folder, which would list as empty.
const std::vector<Unlistable> kUnlistable = {
    {"a file in the folder's place", [](const fs::path& folder) { write_file(folder, "not a folder"); }},
    {"a symbolic link loop", [](const fs::path& folder) { fs::create_symlink(folder.filename(), folder); }},
};

TEST(CrashEvidence, UnlistableFolderKeepsTheKnownDumps) {
  for (const auto& way : kUnlistable) {
    SCOPED_TRACE(way.name);
    WatcherRig rig;
    for (const char* name : {"a.dmp", "b.dmp", "c.dmp"}) write_file(rig.dumps / name, name);
    CrashWatcher watcher = rig.make();
    watcher.baseline();
    const fs::path aside = rig.dir / "aside";
    // The real folder is moved aside and not deleted, so the same three dumps can come back
    // unchanged after the failed scan.
    fs::rename(rig.dumps, aside);
    way.make(rig.dumps);
    // The precondition of the whole test: list() must give nothing here. An empty list would mean
    // that the dumps are gone, which is a different case.
    ASSERT_FALSE(watcher.folder().list());
    EXPECT_TRUE(watcher.scan(T0).empty());
    fs::remove(rig.dumps);
    fs::rename(aside, rig.dumps);
    // Without the known map kept, the three old dumps would now be three new crashes.
    EXPECT_TRUE(watcher.scan(T0 + 30).empty());
    EXPECT_EQ(watcher.recent_crash_count(T0 + 30), 0);
    EXPECT_EQ(watcher.must_enter_safe_mode(T0 + 30), std::nullopt);
    write_file(rig.dumps / "d.dmp", "d");
    EXPECT_EQ(watcher.scan(T0 + 60).size(), 1u);  // a real new dump still counts
  }
}

// Here the very first look fails, so there is no known set to keep. If the failed baseline were
// taken as an empty folder, the three old dumps would count as three crashes at T0, which is a
// crash loop.
TEST(CrashEvidence, BaselineThatCannotListWaitsForTheFirstListing) {
  WatcherRig rig;
  for (const char* name : {"a.dmp", "b.dmp", "c.dmp"}) write_file(rig.dumps / name, name);
  const fs::path aside = rig.dir / "aside";
  fs::rename(rig.dumps, aside);
  write_file(rig.dumps, "not a folder");
  CrashWatcher watcher = rig.make();
  watcher.baseline();
  fs::remove(rig.dumps);
  fs::rename(aside, rig.dumps);
  EXPECT_TRUE(watcher.scan(T0).empty());  // this look becomes the baseline
  EXPECT_EQ(watcher.recent_crash_count(T0), 0);
}

// The counterpart of the unlistable folder: a folder that does not exist gives a valid empty list.
// The baseline is therefore settled with no dumps, and new.dmp counts at once instead of being
// absorbed as old.
TEST(CrashEvidence, MissingFolderListsAsEmptyAndDumpsWrittenLaterCount) {
  WatcherRig rig;
  fs::remove_all(rig.dumps);
  CrashWatcher watcher = rig.make();
  watcher.baseline();
  ASSERT_TRUE(watcher.folder().list());
  EXPECT_TRUE(watcher.folder().list()->empty());
  EXPECT_TRUE(watcher.scan(T0).empty());
  fs::create_directories(rig.dumps);
  write_file(rig.dumps / "new.dmp", "n");
  EXPECT_EQ(watcher.scan(T0 + 30).size(), 1u);
}

// With seven dumps and a limit of five, at most two go. Reviewed dumps are taken oldest first
// until five remain: marks on d0, d1 and d2 delete d0 and d1 and spare d2. Marks on d5 and d6
// delete those two although they are the newest, and without marks the folder stays at seven.
TEST(CrashEvidence, RetentionDeletesOnlyReviewedDumps) {
  struct Case {
    const char* name;
    std::vector<int> reviewed;  // indexes, 0 = oldest
    std::vector<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {"newest two reviewed", {5, 6}, {"d5.dmp", "d6.dmp"}},
      {"no review marks", {}, {}},
      {"oldest three reviewed", {0, 1, 2}, {"d0.dmp", "d1.dmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("retention");
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
    for (int i = 0; i < 7; ++i) {
      const fs::path dump = dir / ("d" + std::to_string(i) + ".dmp");
      write_file(dump, "x");
      write_file(dump.string() + ".evidence.json", "{}");
      // Files written in a quick loop could share a timestamp, so the ages are set by hand, one
      // minute apart, with d0 the oldest.
      fs::last_write_time(dump, base + std::chrono::minutes(i));
    }
    for (int i : c.reviewed) write_file((dir / ("d" + std::to_string(i) + ".dmp")).string() + ".reviewed", "");
    EXPECT_EQ(enforce_retention(dir.path(), 5), c.deleted);
    for (int i = 0; i < 7; ++i) {
      const std::string dump = "d" + std::to_string(i) + ".dmp";
      const bool gone = std::find(c.deleted.begin(), c.deleted.end(), dump) != c.deleted.end();
      EXPECT_EQ(fs::exists(dir / dump), !gone) << dump;
      // The sidecar stays even when its dump is deleted.
      EXPECT_TRUE(fs::exists(dir / (dump + ".evidence.json")));
    }
  }
}

TEST(CrashEvidence, DiskGuardReadsTheVolumeOfTheNearestFolder) {
  TempDir dir("disk-guard");
  const DiskCheck real = disk_guard(dir / "missing-folder");  // not a folder: its parent's volume
  ASSERT_TRUE(real.free_bytes);
  ASSERT_TRUE(real.total_bytes);
  EXPECT_LE(*real.free_bytes, *real.total_bytes);
  // The figures come from the real volume and differ between machines, so ok is checked against
  // the free bytes of the same reading.
  EXPECT_EQ(real.ok, *real.free_bytes >= MIN_FREE_BYTES);
  EXPECT_EQ(real.to_json()["required_bytes"], MIN_FREE_BYTES);
  fs::path asked;
  // The fake probe records the path it is asked about, which shows that the parent is probed and
  // not the missing folder.
  disk_guard(dir / "missing-folder", [&](const fs::path& p, std::string*) {
    asked = p;
    return std::optional<platform::DiskSpace>(platform::DiskSpace{1, 2});
  });
  EXPECT_EQ(asked, dir.path());
}

}  // namespace
}  // namespace tally_agent::supervisor
