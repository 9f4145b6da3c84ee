/*
 * Checks the two calls the recovery side makes to the cloud, asking for a new operational token
 * and asking whether a repair is verified, against a fake cloud that records what arrives. A
 * fixture enrols a fresh identity first, so that the signed reissue can be accepted. Failures come
 * back as JSON answers, so the tests compare those answers and then count the requests that really
 * went out.
 */
#include "tally_agent/supervisor/recovery/recovery_reissue_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/supervisor/recovery/recovery_client.hpp"
#include "support/closed_port.hpp"

namespace tally_agent::recovery {
namespace {

using nlohmann::json;
using testing::FakeCloud;
using testing::ScriptedResponse;
using testing::TempDir;
namespace rr = testing::recovery_routes;

using testing::closed_port;

// Member order matters: the link is built from the running cloud's URL and the identity from the
// temporary folder, so each has to be declared after what it uses.
struct Reissue {
  TempDir dir;
  FakeCloud cloud;
  RecoveryLink link{cloud.url()};
  std::shared_ptr<RecoveryIdentity> identity = RecoveryIdentity::load(dir.path(), "dev-1", "agent-1").identity;
  Reissue() { EXPECT_TRUE(enrol(link, *identity, "")); }
};

TEST(Reissue, ASignedRequestTheCloudAccepts) {
  Reissue r;
  const json answer = request_reissue(r.link, *r.identity, "TOKEN_DESYNCHRONIZED", "R-1");
  ASSERT_TRUE(answer.contains("operational_token")) << answer.dump();
  EXPECT_EQ(r.cloud.recovery().issued_tokens(), (std::vector<std::string>{answer["operational_token"]}));
  const auto sent = r.cloud.requests_to(rr::kReissue).at(0);
  // The body is compared byte for byte. Its keys stand in alphabetical order, as nlohmann::json
  // sorts them, not in the order of the arguments.
  EXPECT_EQ(sent.body, R"({"idempotency_key":"R-1","reason_code":"TOKEN_DESYNCHRONIZED"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(r.cloud.recovery().checks().back().code, "OK");
  EXPECT_EQ(r.cloud.recovery().checks().back().route, rr::kReissue);
}

TEST(Reissue, FailuresAreAnswers) {
  Reissue r;
  // An unknown reason code is answered locally, which the zero request count on the next line
  // proves.
  EXPECT_EQ(request_reissue(r.link, *r.identity, "BECAUSE", "R-1"), (json{{"error", "INVALID_REASON"}}));
  EXPECT_EQ(r.cloud.count(rr::kReissue), 0u);
  // The cloud's 300-character body comes back as a detail cut to 200.
  r.cloud.recovery().script_reissue({ScriptedResponse::json(403, std::string(300, 'd'))});
  EXPECT_EQ(request_reissue(r.link, *r.identity, "OPERATIONAL_TOKEN_EXPIRED", "R-1"),
            (json{{"error", 403}, {"detail", std::string(200, 'd')}}));
  // The 200 answer is handed back as it is; the executor checks it.
  r.cloud.recovery().script_reissue({ScriptedResponse::json(200, R"({"error":"RATE_LIMITED"})")});
  EXPECT_EQ(request_reissue(r.link, *r.identity, "ADMIN_APPROVED_ROTATION", "R-1"), (json{{"error", "RATE_LIMITED"}}));
  RecoveryLink down("http://127.0.0.1:" + std::to_string(closed_port()));
  const json network = request_reissue(down, *r.identity, "OPERATIONAL_TOKEN_INVALID", "R-1");
  EXPECT_EQ(network["error"], "NETWORK");
  EXPECT_FALSE(network["detail"].get<std::string>().empty());
  EXPECT_LE(network["detail"].get<std::string>().size(), 200u);
  // The answer carries a token: never over plain http to another machine.
  RecoveryLink plain("http://0.0.0.0:" + std::to_string(r.cloud.port()));
  EXPECT_EQ(request_reissue(plain, *r.identity, "OPERATIONAL_TOKEN_INVALID", "R-1")["error"], "INSECURE_TRANSPORT");
  // The two requests are the 403 and the 200 above; the unknown reason and the plain http link
  // added none.
  EXPECT_EQ(r.cloud.count(rr::kReissue), 2u);
}

TEST(Verification, VerdictsInOrderAndErrors) {
  Reissue r;
  // Two verdicts are scripted for three calls, so the third gets the fake's default, SUCCEEDED.
  r.cloud.recovery().script_verdicts({json{{"status", "PENDING"}, {"backend_side_verified", false}},
                                      json{{"status", "SECURITY_MISMATCH"}, {"backend_side_verified", false}}});
  EXPECT_EQ(request_backend_verification(r.link, "dev-1", "R/1 x")["status"], "PENDING");
  EXPECT_EQ(request_backend_verification(r.link, "dev-1", "R/1 x")["status"], "SECURITY_MISMATCH");
  EXPECT_EQ(request_backend_verification(r.link, "dev-1", "R/1 x"),
            (json{{"status", "SUCCEEDED"}, {"backend_side_verified", true}}));
  EXPECT_EQ(r.cloud.recovery().verification_requests(), (std::vector<std::string>(3, "R/1 x")));
  const auto sent = r.cloud.requests_to(testing::cloud_routes::kSupervisor).back();
  EXPECT_EQ(sent.header("X-Ostrell-Device-ID"), "dev-1");
  // The slash and the space in the id are escaped, so "R/1 x" stays one path segment instead of
  // splitting the route.
  EXPECT_EQ(sent.raw_path, "/api/connector/supervisor/repairs/R%2F1%20x/verification");
  r.cloud.server().enqueue("GET", "/api/connector/supervisor/repairs/R-2/verification",
                           ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(request_backend_verification(r.link, "dev-1", "R-2"),
            (json{{"status", "ERROR"}, {"backend_side_verified", false}, {"http", 500}}));
  RecoveryLink down("http://127.0.0.1:" + std::to_string(closed_port()));
  const json failed = request_backend_verification(down, "dev-1", "R-2");
  EXPECT_EQ(failed["status"], "ERROR");
  EXPECT_EQ(failed["backend_side_verified"], false);
  // The detail limit here is 120 characters, against 200 for a reissue.
  EXPECT_LE(failed["detail"].get<std::string>().size(), 120u);
}

}  // namespace
}  // namespace tally_agent::recovery
