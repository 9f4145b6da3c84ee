/*
 * Lends out libcurl easy handles and stacks the returned ones, so the handle given back last goes
 * out first.
 */
#include "tally_agent/common/curl_handle_pool.hpp"

namespace tally_agent {

CurlHandlePool::~CurlHandlePool() {
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
}

CURL* CurlHandlePool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy) made_.fetch_add(1);
  return easy;
}

void CurlHandlePool::give_back(CURL* easy) {
  // Done outside the lock, since until it is stored the handle belongs to this caller alone.
  curl_easy_reset(easy);
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace tally_agent
