// What the benchmarks share: a busy disk beside the data folder (a backup or a virus scan on the
// accountant's PC), one HTTP request as another program or a bare client sends it, CPU time of
// the process and percentiles. Each benchmark measures its cases side by side in one run, so a
// machine loaded by others slows both sides of a ratio alike.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tally_agent::bench {

// CPU seconds of the whole process (every thread, the fakes' too when they run in it).
inline double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// Keeps the disk under `folder` busy while it lives: a thread rewrites a file there in 1 MiB
// writes at up to `mib_per_s` and forces every 4 MiB to the disk, as a backup or a scan does
// (paced, so that a benchmark on a shared machine does not take the disk from everyone).
class DiskBusy {
 public:
  explicit DiskBusy(const std::filesystem::path& folder, double mib_per_s = 160, std::size_t file_mib = 64)
      : path_(folder / "disk-busy.bin"), mib_per_s_(mib_per_s), file_mib_(file_mib) {
    thread_ = std::thread([this] { run(); });
  }
  ~DiskBusy() {
    stop_ = true;
    thread_.join();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  DiskBusy(const DiskBusy&) = delete;
  DiskBusy& operator=(const DiskBusy&) = delete;

  double mib_written() const { return static_cast<double>(written_mib_.load()); }

 private:
  void run() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> chunk(1 << 20);
    std::mt19937 rng(7);
    for (char& c : chunk) c = static_cast<char>(rng());  // not zeros, which a virtual disk may skip
    std::size_t at = 0;
    const auto started = std::chrono::steady_clock::now();
    while (!stop_) {
      if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at << 20)) < 0) break;
      at = (at + 1) % file_mib_;
      chunk[at % chunk.size()]++;
      const long written = ++written_mib_;
      if (written % 4 == 0) ::fdatasync(fd);
      std::this_thread::sleep_until(started + std::chrono::duration<double>(static_cast<double>(written) / mib_per_s_));
    }
    ::close(fd);
  }

  std::filesystem::path path_;
  double mib_per_s_;
  std::size_t file_mib_;
  std::atomic<bool> stop_{false};
  std::atomic<long> written_mib_{0};
  std::thread thread_;
};

inline size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// One request on a fresh connection, as the connector's wire and other programs send theirs;
// answers the HTTP status (0 when there was none).
inline long http_request(const std::string& method, const std::string& url, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace tally_agent::bench
