#include "tally_agent/foundation/runtime_protocol.hpp"

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::TempDir;

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

std::int64_t stored(const std::filesystem::path& p) {
  auto doc = read_json_object_file(p);
  return doc ? doc->value("generation", std::int64_t{-1}) : -1;
}

TEST(RuntimeProtocolGeneration, FollowsTheEpochFloorAndRisesStrictly) {
  TempDir dir;
  const auto file = dir / "connector_generation.json";
  struct Case {
    std::optional<std::string> content;
    double now;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1'800'000'000.7, 1'800'000'000},                 // no file: the epoch second
      {R"({"generation": 1900000000})", 1'800'000'000.0, 1'900'000'001},  // clock went back
      {R"({"generation": -5})", 1'800'000'000.0, 1'800'000'000},
      {R"({"generation": "abc"})", 1'800'000'000.0, 1'800'000'000},
      {"{not json", 1'800'000'000.0, 1'800'000'000},
      {R"([1, 2])", 1'800'000'000.0, 1'800'000'000},
      {R"({"generation": 9223372036854775807})", 1'800'000'000.0, 9'223'372'036'854'775'807},  // no overflow
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.content) write(file, *c.content);
    EXPECT_EQ(RuntimeProtocol::load_or_bump_generation(file, c.now), c.expected) << c.content.value_or("<none>");
    EXPECT_EQ(stored(file), c.expected);
  }
  // Two starts within one second, then a start after the clock moved back.
  std::filesystem::remove(file);
  const auto a = RuntimeProtocol::load_or_bump_generation(file, 1'800'000'000.1);
  const auto b = RuntimeProtocol::load_or_bump_generation(file, 1'800'000'000.9);
  const auto c = RuntimeProtocol::load_or_bump_generation(file, 1'799'999'000.0);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  auto doc = read_json_object_file(file);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->contains("written_at"));
  EXPECT_TRUE(doc->contains("pid"));
}

TEST(RuntimeProtocolGeneration, UnwritableFolderStillGivesAGeneration) {
  TempDir dir;
  write(dir / "blocker", "x");  // a file where the folder should be
  log::ScopedCapture capture;
  const auto g = RuntimeProtocol::load_or_bump_generation(dir / "blocker" / "connector_generation.json", 1'800'000'000.0);
  EXPECT_EQ(g, 1'800'000'000);
  EXPECT_TRUE(capture->contains("GENERATION_PERSIST_FAILED"));
}

TEST(RuntimeProtocol, ConcurrentFirstUseBumpsOnceAndAllSeeTheSameIds) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  RuntimeProtocol rp(dir / "connector_generation.json", clock);
  std::vector<std::thread> threads;
  std::vector<ProtocolIds> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = rp.init(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    EXPECT_EQ(s.connector_generation, 1'800'000'000);
    EXPECT_EQ(s.runtime_session_id, seen[0].runtime_session_id);
  }
  EXPECT_EQ(seen[0].runtime_session_id.size(), 36u);
  EXPECT_EQ(seen[0].runtime_session_id[14], '4');
  EXPECT_EQ(stored(dir / "connector_generation.json"), 1'800'000'000);
  // A forced init makes a new generation and session id.
  auto again = rp.init(true);
  EXPECT_EQ(again.connector_generation, 1'800'000'001);
  EXPECT_NE(again.runtime_session_id, seen[0].runtime_session_id);
}

TEST(RuntimeProtocol, CompanyStateDerivationAndPublication) {
  EXPECT_EQ(RuntimeProtocol::derive_company_state(std::string("   "), true), "NONE_OPEN");
  EXPECT_EQ(RuntimeProtocol::derive_company_state(std::string("Shree"), false), "OPEN");
  EXPECT_EQ(RuntimeProtocol::derive_company_state(std::nullopt, std::nullopt), "UNKNOWN");
  EXPECT_EQ(RuntimeProtocol::derive_company_state(std::nullopt, false), "UNKNOWN");

  TempDir dir;
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  RuntimeProtocol rp(dir / "g.json", clock);
  auto fields = rp.protocol_fields();
  std::vector<std::string> keys;
  for (const auto& [k, v] : fields.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"company_state", "connector_generation", "runtime_session_id",
                                            "active_company", "company_state_at"}));
  EXPECT_EQ(fields["company_state"], "UNKNOWN");
  EXPECT_TRUE(fields["active_company"].is_null());
  EXPECT_TRUE(fields["company_state_at"].is_null());

  EXPECT_EQ(rp.publish_company(std::string("  Shree Traders "), true), "OPEN");
  EXPECT_EQ(rp.active_company(), "Shree Traders");
  fields = rp.protocol_fields();
  EXPECT_EQ(fields["company_state_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(rp.publish_company(std::string(" "), true), "NONE_OPEN");
  EXPECT_EQ(rp.active_company(), std::nullopt);

  rp.reset();
  EXPECT_EQ(rp.company_state(), "UNKNOWN");
}

TEST(RuntimeProtocol, WithProtocolFieldsFillsOnlyMissingNullOrEmpty) {
  TempDir dir;
  RuntimeProtocol rp(dir / "g.json", std::make_shared<ManualClock>(1'800'000'000.0));
  rp.publish_company(std::string("Acme"), true);
  ordered_json body = {{"company_state", "NONE_OPEN"}, {"connector_generation", nullptr},
                       {"runtime_session_id", ""},     {"active_company", false},
                       {"extra", 0}};
  auto out = rp.with_protocol_fields(body);
  EXPECT_EQ(out["company_state"], "NONE_OPEN");
  EXPECT_EQ(out["connector_generation"], 1'800'000'000);
  EXPECT_EQ(out["runtime_session_id"], rp.session_id());
  EXPECT_EQ(out["active_company"], false);
  EXPECT_EQ(out["extra"], 0);
  EXPECT_EQ(out["company_state_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(body["connector_generation"], nullptr);  // the caller's body is not changed

  auto fresh = rp.with_protocol_fields(std::nullopt);
  EXPECT_EQ(fresh.size(), 5u);
  EXPECT_EQ(rp.with_protocol_fields(ordered_json::array({1})), ordered_json::array({1}));
}

}  // namespace
}  // namespace tally_agent
