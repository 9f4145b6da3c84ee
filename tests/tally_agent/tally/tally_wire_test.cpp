/*
 * Runs the wire client against a loopback HTTP server whose handler writes the answer by hand, so
 * a test can drip bytes, stall after the headers or reset the connection. The decoding, URL and
 * size-cap functions are tested directly with tables of inputs. Where a call must be caught in
 * flight, it runs on a second thread and the test waits until the wire or the server counts it
 * before going on. Atomic flags then release the handlers that are still looping. Failures are
 * checked by type and by text, because the crash classification works on the text alone.
 */
#include "tally_agent/tally/tally_wire.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http_server.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/tally_governor.hpp"

namespace tally_agent {
namespace {

using testing::RawHttpServer;
using testing::RawRequest;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A read on another thread: "answered", or the text of the connection failure that ended it.
std::future<std::string> read_in_background(TallyWire& wire, std::string body, std::string req_id) {
  // The wire is captured by reference and must outlive the returned future, while the body and the
  // id are moved into the closure because the arguments are gone once this function returns. An
  // exception of a type not caught here is stored in the future and comes out of get().
  return std::async(std::launch::async, [&wire, body = std::move(body), req_id = std::move(req_id)]() -> std::string {
    try {
      // Thirty seconds is far longer than the tests need, so a read that ends early was ended by
      // the abort and not by its own time-out.
      wire.abortable_post(body, 30, req_id, "Vouchers");
      return "answered";
    } catch (const TallyWireConnectionError& e) {
      return e.what();
    }
  });
}

// The wire takes its URL and token as callables. Both lambdas hold copies, so the wire does not
// depend on the caller's strings, and a token of nullopt stands for a wire without checked writes.
TallyWire wire_to(const std::string& url, TallyWireOptions options = {},
                  std::optional<std::string> token = std::nullopt) {
  return TallyWire([url] { return url; }, [token] { return token; }, options);
}

// The order of preference shown here is a UTF-16 mark first, then a UTF-16 header if the body fits
// it, then valid UTF-8, and windows-1252 as the reading that takes any remaining byte. The result
// is UTF-8 without a mark.
TEST(TallyWireDecode, ChoosesTheLosslessReading) {
  struct Case {
    std::string bytes;
    std::string content_type;
    std::string expected;
  };
  // Bodies with zero bytes are built with an explicit length, since a plain literal would end at
  // the first zero. The last body under a UTF-16 header has 10 bytes, which would divide evenly
  // into 5 units, so an even length alone must not be taken as proof of UTF-16.
  const std::vector<Case> cases = {
      {"\xC3\xA9", "", "\xC3\xA9"},                 // valid UTF-8 wins
      {"\xE9", "", "\xC3\xA9"},                     // lone E9 is windows-1252 e-acute
      {"\x9D", "", "\xC2\x9D"},                     // undefined byte maps to its C1 control
      {"\x93hi\x94", "", "\xE2\x80\x9Chi\xE2\x80\x9D"},  // typographic quotes
      {"\x81\x8D\x8F\x90", "", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90"},
      {std::string("\xFF\xFE<\0A\0", 6), "", "<A"},  // UTF-16LE with its mark
      {std::string("\xFE\xFF\0<\0A", 6), "", "<A"},  // UTF-16BE with its mark
      {std::string("<\0\xE9\0", 4), "text/xml; charset=UTF-16", "<\xC3\xA9"},  // no mark: little-endian
      // A header naming UTF-16 over a plain UTF-8 body (odd or even length) keeps the UTF-8.
      {"<A>\xC3\xA9</A>", "text/xml; charset=utf-16", "<A>\xC3\xA9</A>"},
      {"<A>ok</A> ", "text/xml; charset=UTF-16LE", "<A>ok</A> "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_tally_response(c.bytes, c.content_type), c.expected) << c.bytes;
  }
}

TEST(TallyWireDecode, RefusesWhatWouldCarryAReplacementCharacter) {
  try {
    // EF BF BD is the valid UTF-8 form of U+FFFD, so the decoding itself succeeds and only a
    // separate look for that character can refuse the answer. Its presence means that text was
    // already lost before it got here.
    decode_tally_response("<A>\xEF\xBF\xBD</A>");
    FAIL() << "lossy answer accepted";
  } catch (const TallyEncodingError& e) {
    EXPECT_STREQ(e.what(), "TALLY_RESPONSE_ENCODING_ERROR: lossy decode detected (U+FFFD present in response)");
  }
  // After the little-endian mark, the bytes FD FF form the single unit FFFD, so the refusal also
  // holds for a replacement character that arrives as UTF-16.
  EXPECT_THROW(decode_tally_response(std::string("\xFF\xFE\xFD\xFF", 4)), TallyEncodingError);
  EXPECT_THROW(decode_tally_response(std::string("\xFF\xFE\x00\xD8", 4)), TallyEncodingError);  // lone surrogate
  EXPECT_THROW(decode_tally_response(std::string("\xFF\xFE<", 3)), TallyEncodingError);        // odd length
}

// The fast UTF-16 path against a plain unit-by-unit reference over random bodies: ASCII runs
// of every length around the eight-byte steps, two- and three-byte characters, surrogate
// pairs, and broken bodies (a lone surrogate anywhere, U+FFFD) that must be refused.
TEST(TallyWireDecode, Utf16AgreesWithAUnitByUnitReadingInBothByteOrders) {
  // Returns nullopt exactly where the decoder has to throw. It works on code units instead of
  // bytes, so byte order plays no part in it and one expected value serves both orders.
  const auto reference = [](const std::vector<std::uint32_t>& units) -> std::optional<std::string> {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
      std::uint32_t cp = units[i];
      // A sound pair is consumed whole further down, so a low surrogate met at this point has no
      // high one before it.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
        // For the pair D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // increment also steps over the low half, which the next pass would otherwise refuse as a
        // lone surrogate.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
      }
      if (cp == 0xFFFD) return std::nullopt;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // The lead byte takes the bits above the lowest six: for E9, 0xC0 | 3 gives C3 and 0x80 |
        // 0x29 gives A9. The longer forms below split the value in the same way, six bits to each
        // following byte.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    return out;
  };
  // The fixed seed makes a failure repeatable with the same standard library, so the round number
  // printed by a failed check is enough to find the body again.
  std::mt19937 random(4711);
  // Yields 0 to below - 1. The argument must be at least 1, because 0 - 1 would wrap to the
  // largest 32-bit value.
  const auto pick = [&](std::uint32_t below) { return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random); };
  int refused = 0, decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::uint32_t> units;
    const bool broken = round % 4 == 0;
    // The loop runs down to and including 0, so a round has 1 to 12 pieces. An ASCII piece may
    // have length 0, which means that a body of nothing but the mark can occur too.
    for (int piece = static_cast<int>(pick(12)); piece >= 0; --piece) {
      switch (pick(6)) {
        case 0: units.push_back(0x80 + pick(0x780)); break;          // two bytes in UTF-8
        case 1: units.push_back(0x800 + pick(0xD000)); break;        // three bytes, below the surrogates
        case 2: units.push_back(0xD800 + pick(0x400)); units.push_back(0xDC00 + pick(0x400)); break;
        // The highest value is 0xE000 + 0x1FFC = 0xFFFC, one short of the replacement character,
        // so a round that is not broken on purpose is never refused.
        case 3: units.push_back(0xE000 + pick(0x1FFD)); break;       // three bytes, above the surrogates
        default:
          for (std::uint32_t k = pick(60); k > 0; --k) units.push_back(pick(0x80));
      }
    }
    if (broken) {
      const std::uint32_t bad[] = {0xD800 + pick(0x400), 0xDC00 + pick(0x400), 0xFFFD};
      // The position may be the front, the end or the gap inside a surrogate pair. Even there the
      // body stays broken: a second high surrogate between the halves leaves the first one without
      // its partner.
      units.insert(units.begin() + pick(static_cast<std::uint32_t>(units.size()) + 1), bad[pick(3)]);
    }
    const auto expected = reference(units);
    for (const bool little : {true, false}) {
      std::string body = little ? "\xFF\xFE" : "\xFE\xFF";
      for (const std::uint32_t unit : units) {
        const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
        // The unit 20AC is written as AC 20 after the little-endian mark and as 20 AC after the
        // big-endian one. The casts to char keep the bit pattern, which is all the decoder sees.
        body += little ? lo : hi;
        body += little ? hi : lo;
      }
      if (expected) {
        ++decoded;
        EXPECT_EQ(decode_tally_response(body), *expected) << round;
      } else {
        ++refused;
        EXPECT_THROW(decode_tally_response(body), TallyEncodingError) << round;
      }
    }
  }
  // One round in four is broken, so 1000 rounds in two byte orders give 2000 refusals and the
  // other 3000 give 6000 decodings. The lower bounds only make sure that neither branch silently
  // stops being exercised.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(decoded, 4000);
}

// The variable is a whole number of MiB, with blanks around it and a plus sign allowed. Unset,
// blank, negative, fractional or unreadable values fall back to 256 MiB. The largest accepted
// value is 2^44 - 1, whose byte count 2^64 - 2^20 still fits into 64 bits.
TEST(TallyWireLimits, MaxResponseComesFromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 256ull << 20}, {"", 256ull << 20}, {" 3 ", 3ull << 20}, {"abc", 256ull << 20},
      {"1.5", 256ull << 20}, {"-4", 256ull << 20}, {"  ", 256ull << 20}, {"+5", 5ull << 20},
      // Caps whose bytes 64 bits cannot hold would wrap to a tiny cap (2^44 MiB is 2^64 bytes).
      {"17592186044416", 256ull << 20}, {"99999999999999999999", 256ull << 20},
      {"17592186044415", 17592186044415ull << 20}};
  for (const auto& [value, expected] : cases) {
    env::ScopedEnv scoped("WEXEL_TALLY_MAX_RESPONSE_MB", value);
    EXPECT_EQ(tally_max_response_bytes_from_env(), expected) << value.value_or("<unset>");
  }
}

TEST(TallyWireLimits, MaxResponseIsReadOncePerProcess) {
  const std::uint64_t first = TallyWireOptions{}.max_response_bytes;
  // The new value is chosen to differ from the one already in use: 4 if the cap is 3 MiB,
  // otherwise 3. Without that choice a second reading of the variable could go unnoticed.
  env::ScopedEnv scoped("WEXEL_TALLY_MAX_RESPONSE_MB", first == (3ull << 20) ? "4" : "3");
  EXPECT_EQ(TallyWireOptions{}.max_response_bytes, first);
  EXPECT_EQ(tally_max_response_bytes(), first);
}

TEST(TallyWire, PostsTheEnvelopeWithOnlyItsOwnHeaders) {
  RawHttpServer server([](int fd, const RawRequest&) {
    RawHttpServer::send_all(fd, RawHttpServer::response(200, "<ENVELOPE>ok</ENVELOPE>"));
  });
  auto plain = wire_to(server.url());
  auto response = plain.abortable_post("<ENVELOPE/>", 5, "REQ-1-1", "List of Companies");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.text, "<ENVELOPE>ok</ENVELOPE>");

  // Only this wire has a token, so the checked-write header must be on the second request and
  // absent from the first.
  auto checked = wire_to(server.url(), {}, std::string(48, 'a'));
  checked.abortable_post("<ENVELOPE/>", 5, "REQ-2-1", "IMPORT");

  const auto requests = server.requests();
  // ASSERT leaves the test here if a request is missing; with EXPECT the indexing below would run
  // past the end of the vector.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].body, "<ENVELOPE/>");
  EXPECT_EQ(requests[0].headers.at("content-type"), "text/xml; charset=utf-8");
  EXPECT_EQ(requests[0].headers.count("x-wexel-checked-write"), 0u);
  // libcurl adds an Accept header of its own accord, so its absence shows that the wire takes it
  // out.
  EXPECT_EQ(requests[0].headers.count("accept"), 0u);
  EXPECT_EQ(requests[1].headers.at("x-wexel-checked-write"), std::string(48, 'a'));
  EXPECT_EQ(plain.inflight_count(), 0u);
}

TEST(TallyWire, RawExchangeKeepsTheAnswerBytesAndCanGetAnotherUrl) {
  // windows-1252 bytes that the decoding exchange would turn into UTF-8.
  const std::string bytes = "<ENVELOPE>\x93" "Caf\xE9\x94</ENVELOPE>";
  // The literal above is split after \x93 because C, a and f are hex digits and would be swallowed
  // by the escape. The handler answers GET with 404, which lets the test see that an error status
  // is returned and not thrown.
  RawHttpServer server([&](int fd, const RawRequest& request) {
    RawHttpServer::send_all(fd, RawHttpServer::response(request.method == "GET" ? 404 : 200, bytes,
                                                        "text/xml; charset=windows-1252"));
  });
  // The wire's own URL points at port 1, away from the test server, so the answers below can only
  // come through the URL given with each exchange.
  auto wire = wire_to("http://127.0.0.1:1", {}, std::string(48, 'b'));
  // The byte E9 alone is not valid UTF-8. It has to reach the server unchanged, which shows that
  // the raw exchange converts neither the request nor the answer.
  const RawWireResponse posted = wire.exchange_raw("<E>\xE9</E>", 5, "raw-1", "PROXY", RawExchange{.url = server.url()});
  EXPECT_EQ(posted.status_code, 200);
  EXPECT_EQ(posted.body, bytes);
  // The caller gets undecoded bytes, so it needs the content type with its charset to read them.
  EXPECT_NE(posted.content_type.find("windows-1252"), std::string::npos);
  const RawWireResponse got = wire.exchange_raw("", 5, "raw-2", "PROXY_READY", RawExchange{.get = true, .url = server.url()});
  EXPECT_EQ(got.status_code, 404);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "<E>\xE9</E>");
  EXPECT_EQ(requests[0].headers.at("content-type"), "text/xml; charset=utf-8");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].headers.count("content-type"), 0u);
  EXPECT_EQ(wire.inflight_count(), 0u);
}

TEST(TallyWire, UrlWithoutHostGoesToLocalhost) {
  RawHttpServer server([](int fd, const RawRequest&) {
    RawHttpServer::send_all(fd, RawHttpServer::response(200, "<ENVELOPE>here</ENVELOPE>"));
  });
  // Only the port is given. The request arrives because the empty host becomes localhost, where
  // the test server listens.
  auto wire = wire_to("http://:" + std::to_string(server.port()));
  EXPECT_EQ(wire.abortable_post("<ENVELOPE/>", 5, "REQ-1-1", "Probe").text, "<ENVELOPE>here</ENVELOPE>");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/");
}

TEST(TallyWire, UrlParts) {
  struct Case { const char* given; const char* used; };
  // Missing parts are filled in one by one: http as the scheme, localhost as the host, 9000 as the
  // port and a slash as the path. The colons inside the brackets of an IPv6 address must not be
  // taken for the start of a port, as the last row shows.
  const std::vector<Case> cases = {
      {"http://:9000", "http://localhost:9000/"},
      {"http://", "http://localhost:9000/"},
      {"", "http://localhost:9000/"},
      {"http://127.0.0.1:9005", "http://127.0.0.1:9005/"},
      {"127.0.0.1:9005", "http://127.0.0.1:9005/"},
      {"http://tally-pc", "http://tally-pc:9000/"},
      {"http://[::1]:9002/x", "http://[::1]:9002/x"},
      {"http://[::1]", "http://[::1]:9000/"},
  };
  for (const auto& c : cases) EXPECT_EQ(tally_wire_url(c.given), c.used) << c.given;
}

TEST(TallyWire, EmptyBodyKeepsItsStatus) {
  RawHttpServer server([](int fd, const RawRequest&) {
    RawHttpServer::send_all(fd, RawHttpServer::response(500, ""));
  });
  auto wire = wire_to(server.url());
  // An HTTP error status is data for the caller: the call returns normally, and the empty text is
  // not turned into a failure that would hide the 500.
  auto response = wire.abortable_post("<E/>", 5, "r", "X");
  EXPECT_EQ(response.status_code, 500);
  EXPECT_EQ(response.text, "");
}

TEST(TallyWire, SizeCapAcceptsExactlyTheCapAndRefusesOneByteMore) {
  // Exactly 1 MiB, so the cap appears as 1MB in the message checked below.
  const std::size_t cap = 1 << 20;
  RawHttpServer server([&](int fd, const RawRequest& request) {
    const std::size_t size = request.body == "over" ? cap + 1 : cap;
    RawHttpServer::send_all(fd, RawHttpServer::response(200, std::string(size, 'x')));
  });
  TallyWireOptions options;
  options.max_response_bytes = cap;
  auto wire = wire_to(server.url(), options);
  EXPECT_EQ(wire.abortable_post("exact", 5, "r1", "X").text.size(), cap);
  try {
    wire.abortable_post("over", 5, "r2", "X");
    FAIL() << "oversize answer accepted";
  } catch (const TallyWireTimeout& e) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The number
    // of bytes read is left out of the comparison because it depends on the sizes in which the
    // data arrived.
    EXPECT_EQ(std::string(e.what()).rfind("TALLY_RESPONSE_OVERSIZE: response exceeded 1MB (read ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" bytes) — refusing to buffer a runaway export"), std::string::npos);
  }
}

TEST(TallyWire, DrippingBodyEndsAtTheWallDeadline) {
  // Declared before the server, so it is destroyed after it and the handler's reference stays
  // valid as long as the server exists.
  std::atomic<bool> stop{false};
  RawHttpServer server([&](int fd, const RawRequest&) {
    // At one byte every 300 ms the announced 100000 bytes would take more than eight hours. Each
    // byte comes well within the one-second time-out, so a check for silence on the socket would
    // never end the call.
    RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (!stop && RawHttpServer::send_all(fd, "x")) pause_ms(300);
  });
  TallyWireOptions options;
  // The wall deadline is the call's time-out plus this margin, 1 + 1 = 2 seconds, which is the
  // figure in the message.
  options.wall_margin_s = 1;
  auto wire = wire_to(server.url(), options);
  try {
    wire.abortable_post("<E/>", 1, "r", "Vouchers");
    FAIL() << "endless answer accepted";
  } catch (const TallyWireTimeout& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("TALLY_WIRE_WALL_TIMEOUT: response still streaming after 2s wall clock (read ", 0), 0u) << text;
    EXPECT_NE(text.find(" bytes) — treating as hung/choking Tally"), std::string::npos);
  }
  stop = true;
}

TEST(TallyWire, HeadersEndingPastTheWallDeadlineFailBeforeTheBodyIsRead) {
  // Each header line comes within the socket time-out, so only the wall deadline, tested once
  // the body is to be read, can end the call; it must not wait a further time-out for a body.
  std::atomic<bool> stop{false};
  RawHttpServer server([&](int fd, const RawRequest&) {
    RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\n");
    // Three pauses of 400 ms add up to 1200 ms, past the one-second wall deadline, while each
    // single gap stays below the one-second socket time-out.
    for (int i = 0; i < 3; ++i) {
      pause_ms(400);
      RawHttpServer::send_all(fd, "X-Wait: 1\r\n");
    }
    RawHttpServer::send_all(fd, "Content-Length: 5\r\n\r\n");
    while (!stop) pause_ms(50);
  });
  TallyWireOptions options;
  options.wall_margin_s = 0;
  auto wire = wire_to(server.url(), options);
  try {
    wire.abortable_post("<E/>", 1, "r", "Vouchers");
    FAIL() << "answer without a body accepted";
  } catch (const TallyWireTimeout& e) {
    // The count of 0 bytes is the proof that the call failed before any of the body was read.
    EXPECT_STREQ(e.what(),
                 "TALLY_WIRE_WALL_TIMEOUT: response still streaming after 1s wall clock (read 0 bytes) — treating as "
                 "hung/choking Tally");
  }
  stop = true;
}

TEST(TallyWire, SilentServerIsASocketTimeout) {
  std::atomic<bool> stop{false};
  RawHttpServer server([&](int, const RawRequest&) {
    while (!stop) pause_ms(50);
  });
  auto wire = wire_to(server.url());
  EXPECT_THROW(
      {
        try {
          wire.abortable_post("<E/>", 1, "r", "X");
        } catch (const TallyWireTimeout& e) {
          EXPECT_STREQ(e.what(), "timed out");
          // An empty signature means that a slow answer is not counted as a crash, unlike the
          // refused and reset connections.
          EXPECT_EQ(classify_crash_signature(e.what()), "");
          // Thrown again so that the outer EXPECT_THROW still sees the exception; without this the
          // test would report that nothing was thrown.
          throw;
        }
      },
      TallyWireTimeout);
  stop = true;
}

TEST(TallyWire, RefusedAndResetCarryTheWindowsSignatures) {
  auto refused = wire_to("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()));
  try {
    refused.abortable_post("<E/>", 2, "r", "X");
    FAIL();
  } catch (const TallyWireConnectionError& e) {
    // 10061 is the Winsock number for a refused connection and 10054 the one for a reset. The
    // messages carry these numbers even though this test runs on POSIX sockets, so the
    // classification has one set of texts to look for.
    EXPECT_NE(std::string(e.what()).find("10061"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("actively refused"), std::string::npos) << e.what();
    EXPECT_EQ(classify_crash_signature(e.what()), "refused");
  }

  RawHttpServer server([](int fd, const RawRequest&) {
    // Only the first bytes of a promised 100000 are sent. The short pause lets them arrive, so the
    // reset hits a call that is already reading the body.
    RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n<ENVELOPE>");
    pause_ms(50);
    RawHttpServer::reset(fd);
  });
  auto wire = wire_to(server.url());
  try {
    wire.abortable_post("<E/>", 2, "r", "X");
    FAIL();
  } catch (const TallyWireConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("10054"), std::string::npos) << e.what();
    EXPECT_EQ(classify_crash_signature(e.what()), "hard");
  }
}

TEST(TallyWire, AbortEndsReadsButNeverAnImport) {
  std::atomic<bool> stop{false};
  RawHttpServer server([&](int fd, const RawRequest&) {
    RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    while (!stop) pause_ms(20);
  });
  auto wire = wire_to(server.url());
  log::ScopedCapture capture;
  // Body and time-out equal those of the read, so the import can be spared only for its label or
  // id. Cutting it off would leave open whether the write took effect. The exception is swallowed
  // because the handler ends this answer short of its announced length.
  auto import = std::async(std::launch::async, [&] {
    try {
      wire.abortable_post("<E/>", 30, "REQ-IMPORT", "import");
    } catch (const std::exception&) {
    }
  });
  auto read = read_in_background(wire, "<E/>", "REQ-READ");
  while (wire.inflight_count() < 2) pause_ms(10);
  // The return value counts the calls that were aborted, not those in flight, which are two at
  // this point.
  EXPECT_EQ(wire.abort_inflight_requests(), 1);
  // Waiting for the read first is what makes the next count reliable, since the read has then left
  // the list of calls in flight.
  EXPECT_NE(read.get().find("TALLY_WIRE_ABORTED"), std::string::npos);
  EXPECT_EQ(wire.inflight_count(), 1u);  // the import is still on the wire
  // No reason was passed to the abort, so the log shows the default one.
  EXPECT_TRUE(capture->contains("TALLY_WIRE_ABORT_SKIPPED_IMPORT req_id=REQ-IMPORT reason=watchdog"));
  EXPECT_TRUE(capture->contains("TALLY_WIRE_ABORTED req_id=REQ-READ reason=watchdog"));
  stop = true;
  import.get();
}

// Calls one after another share one libcurl handle, yet each still goes out on a connection of
// its own and carries only its own headers, time-out, size cap and abort flag: a checked write,
// a refused oversize answer and an aborted read leave nothing behind for the next call.
TEST(TallyWire, CallsReuseOneHandleButNothingOfAnEarlierCall) {
  const std::size_t cap = 4096;
  std::mutex mu;
  std::vector<int> peer_ports;
  std::atomic<bool> release_hang{false};
  RawHttpServer server([&](int fd, const RawRequest& request) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    {
      // The handler runs apart from the test's thread, which reads the same vector at the end, so
      // both take the lock.
      std::lock_guard lock(mu);
      peer_ports.push_back(ntohs(peer.sin_port));
    }
    if (request.body == "hang") {
      RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
      while (!release_hang) pause_ms(10);
      return;
    }
    const std::size_t size = request.body == "over" ? cap + 1 : 10;
    RawHttpServer::send_all(fd, RawHttpServer::response(200, std::string(size, 'x')));
  });
  // The lambda below refers to this variable and not to a copy, so the reset after the first call
  // changes what later calls send. The token is therefore asked for again with each call.
  std::optional<std::string> token = std::string(48, 'c');
  TallyWireOptions options;
  options.max_response_bytes = cap;
  TallyWire wire([&] { return server.url(); }, [&] { return token; }, options);

  EXPECT_EQ(wire.abortable_post("import", 5, "r1", "IMPORT").text, std::string(10, 'x'));
  token.reset();
  EXPECT_EQ(wire.abortable_post("read", 5, "r2", "X").text, std::string(10, 'x'));
  EXPECT_THROW(wire.abortable_post("over", 5, "r3", "X"), TallyWireTimeout);
  auto hung = read_in_background(wire, "hang", "r4");
  while (wire.inflight_count() < 1) pause_ms(5);
  // The four calls before have no overlap and the first three are over, so the one call counted in
  // flight is the hanging read.
  EXPECT_EQ(wire.abort_inflight_requests("test"), 1);
  EXPECT_NE(hung.get().find("TALLY_WIRE_ABORTED"), std::string::npos);
  release_hang = true;
  // A GET between two POSTs shows that method, body and content type are set afresh in both
  // directions. With no URL of its own, the exchange goes to the wire's URL.
  EXPECT_EQ(wire.exchange_raw("", 5, "r5", "PROXY_READY", RawExchange{.get = true}).body, std::string(10, 'x'));
  EXPECT_EQ(wire.abortable_post("read", 5, "r6", "X").text, std::string(10, 'x'));

  EXPECT_EQ(wire.handles_made(), 1u);
  EXPECT_EQ(wire.inflight_count(), 0u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].headers.at("x-wexel-checked-write"), std::string(48, 'c'));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].headers.count("x-wexel-checked-write"), 0u) << i;
  }
  EXPECT_EQ(requests[4].method, "GET");
  EXPECT_EQ(requests[4].headers.count("content-type"), 0u);
  EXPECT_EQ(requests[5].method, "POST");
  EXPECT_EQ(requests[5].body, "read");
  std::lock_guard lock(mu);
  // A new connection comes from a new local port, so six distinct ports mean six connections; a
  // reused one would appear twice and shrink the set.
  EXPECT_EQ(std::set<int>(peer_ports.begin(), peer_ports.end()).size(), 6u) << "a connection served two calls";
}

// Two calls on the wire at once each hold a handle of their own.
TEST(TallyWire, ParallelCallsTakeSeparateHandles) {
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  RawHttpServer server([&](int fd, const RawRequest& request) {
    // Both requests are counted before either is answered, so the two calls are sure to overlap.
    // Each answer repeats its request body, which would expose answers handed to the wrong caller.
    ++waiting;
    while (!go) pause_ms(5);
    RawHttpServer::send_all(fd, RawHttpServer::response(200, request.body));
  });
  auto wire = wire_to(server.url());
  auto first = std::async(std::launch::async, [&] { return wire.abortable_post("one", 5, "a", "X").text; });
  auto second = std::async(std::launch::async, [&] { return wire.abortable_post("two", 5, "b", "X").text; });
  while (waiting < 2) pause_ms(5);
  go = true;
  EXPECT_EQ(first.get(), "one");
  EXPECT_EQ(second.get(), "two");
  EXPECT_EQ(wire.handles_made(), 2u);
  EXPECT_EQ(wire.abortable_post("three", 5, "c", "X").text, "three");
  // The third call runs alone and takes one of the two idle handles, so the count grows with the
  // calls in flight at once and not with their total.
  EXPECT_EQ(wire.handles_made(), 2u);
}

}  // namespace
}  // namespace tally_agent
