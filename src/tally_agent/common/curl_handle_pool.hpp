// Idle libcurl easy handles kept by one HTTP client, so a call reuses the resolver cache and
// the state libcurl builds on a handle's first transfer instead of making both again. A handle
// comes back reset to libcurl's defaults; what a call needs it sets again. Owned by its client;
// every call is thread-safe, and a handle serves one call at a time.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tally_agent {

class CurlHandlePool {
 public:
  // Keeps at most `max_idle` handles between calls; more calls at once make more.
  explicit CurlHandlePool(std::size_t max_idle) : max_idle_(max_idle) {}
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // An idle handle, else a new one; nullptr when libcurl cannot make one.
  CURL* take();
  // Resets the handle (it then refers to nothing of the call) and keeps or frees it.
  void give_back(CURL* easy);
  // How many handles this pool has made.
  std::size_t made() const { return made_.load(); }

 private:
  const std::size_t max_idle_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
  std::atomic<std::size_t> made_{0};
};

// One call's hold on a pooled handle and its header list; both are returned on every path,
// the handle first so it no longer refers to the list when the list is freed.
struct CurlHandleLease {
  explicit CurlHandleLease(CurlHandlePool& from) : pool(from), easy(from.take()) {}
  ~CurlHandleLease() {
    if (easy) pool.give_back(easy);
    if (headers) curl_slist_free_all(headers);
  }
  CurlHandleLease(const CurlHandleLease&) = delete;
  CurlHandleLease& operator=(const CurlHandleLease&) = delete;

  CurlHandlePool& pool;
  CURL* easy;
  curl_slist* headers = nullptr;
};

}  // namespace tally_agent
