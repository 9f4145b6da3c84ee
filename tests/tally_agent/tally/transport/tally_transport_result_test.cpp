/*
 * Builds transport results through their two factories, one for success and one for failure, and
 * reads them back through the accessors. Whether a request may be repeated is not passed in; it is
 * derived from the error code and from whether the request reached the wire.
 */
#include "tally_agent/tally/transport/tally_transport_result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tally_agent::transport {
namespace {

TEST(TallyTransportResultTest, SuccessRecord) {
  // Only the text and the names are given; the factory fills in one attempt, status 200 and the
  // flags for lane, wire and answer. A success is not retry-safe, since sending a completed
  // request again could carry it out twice.
  auto r = TallyTransportResult::success("<x/>", {.request_id = "REQ-1", .operation = "OP"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.response_xml(), "<x/>");
  EXPECT_FALSE(r.error_code().has_value());
  EXPECT_TRUE(r.lane_acquired());
  EXPECT_TRUE(r.reached_wire());
  EXPECT_TRUE(r.response_received());
  EXPECT_EQ(r.attempts(), 1);
  EXPECT_EQ(r.http_status(), 200);
  EXPECT_FALSE(r.retry_safe());
  // An empty answer is still an answer, not "nothing".
  auto empty = TallyTransportResult::success("", {});
  ASSERT_TRUE(empty.response_xml().has_value());
  EXPECT_EQ(*empty.response_xml(), "");
}

TEST(TallyTransportResultTest, RetrySafetyTable) {
  struct Case {
    std::string code;
    bool reached_wire;
    bool retry_safe;
  };
  // A retry is safe only if the code is a pre-wire one and the request did not reach the wire.
  // TALLY_SCHEDULER_TIMEOUT therefore appears with both outcomes, while a reset stays unsafe even
  // with the flag false. An empty code counts as unsafe.
  const Case cases[] = {
      {"TALLY_CIRCUIT_OPEN", false, true},        {"TALLY_GLOBAL_BREAKER_OPEN", false, true},
      {"TALLY_LANE_TIMEOUT", false, true},        {"TALLY_SCHEDULER_TIMEOUT", false, true},
      {"TALLY_SCHEDULER_TIMEOUT", true, false},   {"TALLY_GATE_TIMEOUT", false, true},
      {"TALLY_RATE_LIMITED", false, true},        {"TALLY_CONNECTION_REFUSED", false, true},
      {"TALLY_EMPTY_REQUEST", false, true},       {"TALLY_REQUEST_NOT_XML", false, true},
      {"TALLY_CONNECTION_RESET", false, false},
      {"TALLY_SOCKET_TIMEOUT", false, false},     {"TALLY_SOCKET_TIMEOUT", true, false},
      {"TALLY_HTTP_ERROR", true, false},          {"TALLY_EMPTY_RESPONSE", true, false},
      {"TALLY_INVALID_RESPONSE", true, false},    {"COMPANY_GUARD_FAILED", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // Some codes occur twice, so the trace adds the flag to tell the rows apart.
    SCOPED_TRACE(c.code + (c.reached_wire ? " wire" : " pre-wire"));
    auto r = TallyTransportResult::failure(c.code, {.request_id = "r", .operation = "POST_VOUCHER",
                                                    .reached_wire = c.reached_wire});
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.response_xml().has_value());
    EXPECT_EQ(r.error_code(), c.code);
    EXPECT_EQ(r.retry_safe(), c.retry_safe);
  }
  // The table has nine distinct codes marked safe. A code added to the set breaks this check and
  // so calls for a new row.
  EXPECT_EQ(PRE_WIRE_CODES().size(), 9u);
}

TEST(TallyTransportResultTest, FailureCarriesItsArguments) {
  auto r = TallyTransportResult::failure(
      std::string(TALLY_HTTP_ERROR),
      {.request_id = "REQ-7-1", .operation = "VCHCOLL", .message = "HTTP 500", .lane_acquired = true,
       .reached_wire = true, .response_received = true, .attempts = 3, .duration_ms = 1234,
       .http_status = 500});
  EXPECT_EQ(r.error_message(), "HTTP 500");
  EXPECT_TRUE(r.lane_acquired());
  EXPECT_TRUE(r.response_received());
  EXPECT_EQ(r.request_id(), "REQ-7-1");
  EXPECT_EQ(r.operation(), "VCHCOLL");
  EXPECT_EQ(r.attempts(), 3);
  EXPECT_EQ(r.duration_ms(), 1234);
  EXPECT_EQ(r.http_status(), 500);
  // With the code alone, the defaults describe a request that was never sent: no attempts, no wire
  // and no status.
  auto bare = TallyTransportResult::failure("TALLY_GATE_TIMEOUT");
  EXPECT_FALSE(bare.http_status().has_value());
  EXPECT_EQ(bare.attempts(), 0);
  EXPECT_FALSE(bare.reached_wire());
}

}  // namespace
}  // namespace tally_agent::transport
