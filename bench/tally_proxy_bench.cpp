// What the loopback proxy adds to another program's read: the same read sent straight to the
// fake Tally and through the proxy, alternately in one run with pacing switched off, and the
// process's resident memory over 10,000 proxied reads (it must not grow).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_tally.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"
#include "tally_agent/tally/proxy/tally_proxy_handler.hpp"
#include "tally_agent/tally/proxy/tally_proxy_server.hpp"

namespace tally_agent {
namespace {

const std::string kRead =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>List of Ledgers</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
    "</STATICVARIABLES></DESC></BODY></ENVELOPE>";

void quiet_logs() {
  static bool done = [] {
    log::clear_handlers();
    log::set_root_level(log::Level::Critical);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One read as another program sends it: a fresh connection, the envelope, the whole answer.
long post_read(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kRead.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(kRead.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// A fake Tally, a runtime on it and the proxy in front, pacing off.
struct ProxyRig {
  ProxyRig() {
    runtime = std::make_unique<TallyRuntime>(dir.path(), TallyRuntimeOptions{Clocks{}, std::string("127.0.0.1")});
    runtime->port_manager.set_port(tally.port());
    ProxyHandlerOptions options;
    options.pacer = ForeignPacerSettings::off();
    handler = std::make_unique<TallyProxyHandler>(*runtime, options);
    proxy = std::move(start_proxy_server(*handler, ProxyServerOptions{.port = 0}).server);
    direct_url = tally.url() + "/";
    proxied_url = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/";
  }
  testing::TempDir dir{"proxy-bench"};
  testing::FakeTally tally;
  std::unique_ptr<TallyRuntime> runtime;
  std::unique_ptr<TallyProxyHandler> handler;
  std::unique_ptr<TallyProxyServer> proxy;
  std::string direct_url;
  std::string proxied_url;
};

void BM_ProxyLatencyAgainstDirect(benchmark::State& state) {
  quiet_logs();
  ProxyRig rig;
  std::vector<double> direct_us, proxied_us;
  long failures = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    failures += post_read(rig.direct_url) != 200;
    const auto t1 = std::chrono::steady_clock::now();
    failures += post_read(rig.proxied_url) != 200;
    const auto t2 = std::chrono::steady_clock::now();
    direct_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    proxied_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    if (direct_us.size() % 500 == 0) rig.tally.clear_requests();
  }
  const double direct_median = percentile(direct_us, 0.5);
  const double proxied_median = percentile(proxied_us, 0.5);
  state.counters["direct_median_us"] = direct_median;
  state.counters["proxied_median_us"] = proxied_median;
  state.counters["added_median_us"] = proxied_median - direct_median;
  state.counters["added_p90_us"] = percentile(proxied_us, 0.9) - percentile(direct_us, 0.9);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ProxyLatencyAgainstDirect)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProxyMemoryOver10000Reads(benchmark::State& state) {
  quiet_logs();
  ProxyRig rig;
  long failures = 0;
  const auto run = [&](int count) {
    for (int i = 0; i < count; ++i) {
      failures += post_read(rig.proxied_url) != 200;
      if (i % 500 == 499) rig.tally.clear_requests();  // the fake's own request log
    }
  };
  for (auto _ : state) {
    run(1000);  // warm-up: pools, caches and thread stacks reach their steady size
    const double before = resident_kib();
    run(10000);
    const double after = resident_kib();
    state.counters["rss_before_kib"] = before;
    state.counters["rss_growth_kib"] = after - before;
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["forwarded"] = static_cast<double>(rig.handler->snapshot().forwarded);
}
BENCHMARK(BM_ProxyMemoryOver10000Reads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tally_agent

BENCHMARK_MAIN();
