#include "tally_agent/common/curl_handle_pool.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(CurlHandlePool, ReusesIdleHandlesUpToItsLimit) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CurlHandlePool pool(1);
  CURL* first = pool.take();
  ASSERT_NE(first, nullptr);
  pool.give_back(first);
  EXPECT_EQ(pool.take(), first);  // the idle one, not a new one
  CURL* second = pool.take();     // the first is still out: a new one
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool.made(), 2u);
  pool.give_back(first);
  pool.give_back(second);  // beyond the limit: freed
  { CurlHandleLease lease(pool); EXPECT_EQ(lease.easy, first); }
  { CurlHandleLease lease(pool); EXPECT_EQ(lease.easy, first); }
  EXPECT_EQ(pool.made(), 2u);
}

}  // namespace
}  // namespace tally_agent
