// Canonical text of an upload-sized chunk (hashed on every post) and one log line through a
// file sink: both sit on hot paths of the sync loop.
#include <benchmark/benchmark.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"

namespace {

using tally_agent::json_text::ordered_json;

// Builds an array of `vouchers` objects whose guid, number, amount and alter_id follow from the
// index, so that every run serialises the same text.
ordered_json chunk_of(int vouchers) {
  ordered_json chunk = ordered_json::array();
  for (int i = 0; i < vouchers; ++i) {
    ordered_json v = ordered_json::object();
    // The sum keeps twelve digits, the length of a GUID's last group: i = 7 ends in 100000000007.
    v["guid"] = "a1b2c3d4-0000-4000-8000-" + std::to_string(100000000000 + i);
    v["voucher_number"] = std::to_string(i);
    v["party"] = "Shr\u00e9e Traders \u0915\u0902\u092a\u0928\u0940";
    v["date"] = "20261221";
    v["amount"] = 1234.5 + i * 0.01;
    v["alter_id"] = 900000 + i;
    ordered_json lines = ordered_json::array();
    // Each inner pair starts with a string, so the JSON library makes an object of the list. Four
    // lines of -308.625 add up to -1234.5, the negated amount of voucher 0.
    for (int k = 0; k < 4; ++k) lines.push_back({{"ledger", "Sales " + std::to_string(k)}, {"amount", -308.625}});
    v["ledger_entries"] = lines;
    chunk.push_back(v);
  }
  return chunk;
}

void BM_CanonicalChunk200(benchmark::State& state) {
  const ordered_json chunk = chunk_of(200);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = tally_agent::json_text::canonical(chunk);
    // Summed over all iterations, since SetBytesProcessed wants the total and divides it by the
    // time itself.
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CanonicalChunk200);

void BM_LogLineToFile(benchmark::State& state) {
  static tally_agent::testing::TempDir dir("wexel-bench");
  // The function runs once per thread and again for each thread count. Statics give all of these
  // one folder and one handler; a handler added per call would write every line several times.
  static auto sink = [] {
    auto h = tally_agent::log::make_rotating_file_handler(dir / "bench.log", 5'242'880, 2,
                                                          std::string(tally_agent::log::kConnectorLineFormat));
    tally_agent::log::set_root_level(tally_agent::log::Level::Info);
    tally_agent::log::add_handler(h);
    return h;
  }();
  benchmark::DoNotOptimize(sink.get());
  auto& logger = tally_agent::log::get_logger("bench");
  // Info is the root level set above, so the line passes the level check and reaches the file.
  for (auto _ : state) logger.info("SYNC_WINDOW company=%r type=%s count=%d ok=%s", "Shree Traders", "Sales", 200, true);
}
BENCHMARK(BM_LogLineToFile)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
