// What the loopback proxy adds to another program's read: the same read sent straight to the
// fake Tally and through the proxy, alternately in one run with pacing switched off: on an idle
// disk, on a busy one, and on the busy disk while the connector makes its own reads through the
// same lane; and the process's resident memory over 10,000 proxied reads (it must not grow).
// Target: at most 1 ms added to the median read.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "fakes/fake_tally.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"
#include "tally_agent/tally/tally_client.hpp"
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

// One read as another program sends it: a fresh connection, the envelope, the whole answer.
long post_read(const std::string& url) { return bench::http_request("POST", url, kRead, {{"Content-Type", "text/xml"}}); }

double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// A fake Tally, a runtime on it and the proxy in front, pacing off.
struct ProxyRig {
  ProxyRig() {
    runtime = std::make_unique<TallyRuntime>(dir.path(), TallyRuntimeOptions{Clocks{}, std::string("127.0.0.1")});
    runtime->port_manager.set_port(tally.port());
    ProxyHandlerOptions options;
    options.pacer = ForeignPacerSettings::off();
    handler = std::make_unique<TallyProxyHandler>(*runtime, options);
    TallyClientOptions client_options;
    GovernorSettings governor;
    governor.min_interval_s = 0;
    governor.post_fail_cooldown_s = 0;
    client_options.governor = governor;
    client_options.dump_xml = false;
    client = std::make_unique<TallyClient>("127.0.0.1", tally.port(), nullptr, *runtime, client_options);
    proxy = std::move(start_proxy_server(*handler, ProxyServerOptions{.port = 0}).server);
    direct_url = tally.url() + "/";
    proxied_url = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/";
  }
  testing::TempDir dir{"proxy-bench"};
  testing::FakeTally tally;
  std::unique_ptr<TallyRuntime> runtime;
  std::unique_ptr<TallyClient> client;
  std::unique_ptr<TallyProxyHandler> handler;
  std::unique_ptr<TallyProxyServer> proxy;
  std::string direct_url;
  std::string proxied_url;
};

struct Latencies {
  std::vector<double> direct_us, proxied_us;
  long failures = 0;
};

// `pairs` reads, each sent straight to the fake and then through the proxy.
Latencies alternate(ProxyRig& rig, int pairs) {
  Latencies out;
  for (int i = 0; i < pairs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    out.failures += post_read(rig.direct_url) != 200;
    const auto t1 = std::chrono::steady_clock::now();
    out.failures += post_read(rig.proxied_url) != 200;
    const auto t2 = std::chrono::steady_clock::now();
    out.direct_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    out.proxied_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    if (i % 500 == 499) rig.tally.clear_requests();
  }
  return out;
}

// The connector's own reads through its request lane, one after another, as a sync makes them:
// each writes its request markers, and a proxied read waits for the one on the wire.
class ConnectorReads {
 public:
  explicit ConnectorReads(ProxyRig& rig) : rig_(rig) {
    thread_ = std::thread([this] {
      RequestArgs args;
      args.io_priority = TallyClient::P_SYNC;
      while (!stop_) {
        if (rig_.client->request(kRead, args)) ++count_;
      }
    });
  }
  ~ConnectorReads() {
    stop_ = true;
    thread_.join();
  }
  long count() const { return count_.load(); }

 private:
  ProxyRig& rig_;
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::thread thread_;
};

// The same reads on an idle disk, on a disk kept busy beside the data folder, and on that busy
// disk while the connector makes its own reads.
void BM_ProxyLatencyAgainstDirect(benchmark::State& state) {
  quiet_logs();
  ProxyRig rig;
  constexpr int kPairs = 2000;
  long failures = 0;
  for (auto _ : state) {
    const Latencies idle = alternate(rig, kPairs);
    Latencies busy;
    double busy_mib = 0;
    {
      bench::DiskBusy disk(rig.dir.path());
      busy = alternate(rig, kPairs);
      busy_mib = disk.mib_written();
    }
    failures += idle.failures + busy.failures;
    const auto report = [&](const std::string& prefix, const Latencies& l) {
      const double direct = bench::percentile(l.direct_us, 0.5);
      const double proxied = bench::percentile(l.proxied_us, 0.5);
      state.counters[prefix + "direct_median_us"] = direct;
      state.counters[prefix + "proxied_median_us"] = proxied;
      state.counters[prefix + "added_median_us"] = proxied - direct;
      state.counters[prefix + "added_p90_us"] = bench::percentile(l.proxied_us, 0.9) - bench::percentile(l.direct_us, 0.9);
      state.counters[prefix + "proxied_over_direct"] = direct > 0 ? proxied / direct : 0;
    };
    Latencies busy_connector;
    {
      bench::DiskBusy disk(rig.dir.path());
      ConnectorReads reads(rig);
      busy_connector = alternate(rig, kPairs);
      state.counters["busy_connector_reads"] = static_cast<double>(reads.count());
    }
    failures += busy_connector.failures;
    report("", idle);
    report("busy_disk_", busy);
    report("busy_connector_", busy_connector);
    state.counters["busy_disk_mib_written"] = busy_mib;
  }
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ProxyLatencyAgainstDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
