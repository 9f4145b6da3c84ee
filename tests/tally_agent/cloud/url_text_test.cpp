/*
 * Checks the text functions that split URLs, decide whether an address may be sent a credential,
 * encode values and mask tokens. They are called directly on strings with no server running, so
 * each test compares input with expected output. The cases at the edge of a rule matter most:
 * hosts that only look like loopback, text that tries to leave its segment, and URLs too malformed
 * to split.
 */
#include "tally_agent/cloud/url_text.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(UrlText, SplitsABaseUrlIntoItsParts) {
  struct Case {
    std::string url;
    std::optional<UrlParts> want;
  };
  const std::vector<Case> cases = {
      {"https://api.wexel.app", UrlParts{"https", "api.wexel.app", "", "/"}},
      {"HTTPS://cloud.example:8443/base/path?x=1#frag", UrlParts{"https", "cloud.example", "8443", "/base/path?x=1"}},
      {"http://127.0.0.1:8000/", UrlParts{"http", "127.0.0.1", "8000", "/"}},
      {"http://[::1]:9/a", UrlParts{"http", "[::1]", "9", "/a"}},
      {"http://host?q", UrlParts{"http", "host", "", "/?q"}},
      {"api.wexel.app", std::nullopt},
      {"https://", std::nullopt},
      {"https://user:pw@host/", std::nullopt},
      {"https://host:80x/", std::nullopt},
      {"https://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_url(c.url);
    // Has to be an ASSERT: both optionals are dereferenced below, which is valid only if they
    // agree.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
    EXPECT_EQ(got->host, c.want->host) << c.url;
    EXPECT_EQ(got->port, c.want->port) << c.url;
    EXPECT_EQ(got->target, c.want->target) << c.url;
  }
}

TEST(UrlText, OnlyHttpsOrLoopbackMayCarryACredential) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const Case& c : {Case{"https://api.wexel.app/x", true}, Case{"HTTPS://API.WEXEL.APP", true},
                        Case{"wss://api.wexel.app/api/agent/ws?token=t", true}, Case{"http://127.0.0.1:1/x", true},
                        Case{"http://127.8.9.10/x", true}, Case{"HTTP://LOCALHOST:8000/", true},
                        Case{"http://[::1]:1/x", true}, Case{"ws://127.0.0.1:1/ws", true},
                        Case{"http://api.wexel.app/x", false}, Case{"ws://api.wexel.app/ws", false},
                        Case{"http://wexel-cloud.localhost:1/x", false}, Case{"http://localhost.example.com/", false},
                        Case{"http://127.example.com/x", false}, Case{"http://127.0.0.1.example.com/", false},
                        Case{"http://127.0.0.1@api.wexel.app/", false}, Case{"http://[::ffff:127.0.0.1]/", false},
                        Case{"http://0.0.0.0:1/", false}, Case{"ftp://127.0.0.1/x", false},
                        Case{"file:///etc/passwd", false}, Case{"127.0.0.1:1/x", false}, Case{"not a url", false},
                        Case{"", false}}) {
    EXPECT_EQ(secure_or_loopback_url(c.url), c.ok) << c.url;
  }
}

// Form encoding writes a space as +, and é as its two UTF-8 bytes, %C3%A9.
TEST(UrlText, FormEncodingKeepsOrderAndEscapesEverythingButUnreserved) {
  EXPECT_EQ(form_encode({{"token", "a b&c=d/é"}, {"agent_id", "agent-1_x.y~"}}),
            "token=a+b%26c%3Dd%2F%C3%A9&agent_id=agent-1_x.y~");
  EXPECT_EQ(form_encode({}), "");
}

// Dots are escaped too, so ".." cannot climb a folder. The % is escaped as well: "%2F" becomes
// "%252F", which decodes to the same text and not to a slash.
TEST(UrlText, APathSegmentCannotLeaveItsSegment) {
  EXPECT_EQ(encode_path_segment("job-42"), "job-42");
  EXPECT_EQ(encode_path_segment("../../admin?x=1#y"), "%2E%2E%2F%2E%2E%2Fadmin%3Fx%3D1%23y");
  EXPECT_EQ(encode_path_segment("a b%2F"), "a%20b%252F");
}

// A value ends at &, # or white space. Matching on token= also catches agent_token=, and works
// inside an error message as well as in a URL.
TEST(UrlText, TheTokenOfAUrlIsMaskedWhereverItStands) {
  EXPECT_EQ(mask_url_token("wss://h/api/agent/ws?token=abc.def-1&agent_id=a1"), "wss://h/api/agent/ws?token=***&agent_id=a1");
  EXPECT_EQ(mask_url_token("failed: ws://h?agent_token=s3cr3t#x and token=two more"),
            "failed: ws://h?agent_token=***#x and token=*** more");
  EXPECT_EQ(mask_url_token("token=&agent_id=a"), "token=&agent_id=a");  // nothing to hide
  EXPECT_EQ(mask_url_token("no secrets here"), "no secrets here");
  // The tab ends the value at once, so the value is empty and stays unmasked.
  EXPECT_EQ(mask_url_token("token=\ttab"), "token=\ttab");
}

}  // namespace
}  // namespace tally_agent
