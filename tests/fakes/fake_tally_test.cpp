/*
 * Exercises the fake Tally over real HTTP with libcurl, so the checks see the bytes, status codes
 * and transport errors a client would see. export_envelope and kImport supply the two kinds of
 * request, post sends one and returns a Reply, and each test sets up its own FakeTally with
 * handlers, queued answers or faults before it posts. Several tests then compare the reply with
 * the fake's own records of requests, Imports and overlaps.
 */
#include "fakes/fake_tally.hpp"

#include <curl/curl.h>

#include <thread>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

namespace tally_agent::testing {
namespace {

// code and status answer different questions: an HTTP 503 still has CURLE_OK, while a failed
// transfer keeps whatever part of the body had arrived.
struct Reply {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
};

// libcurl may call this several times for one body, hence the append. Returning less than it was
// given would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply post(const std::string& url, const std::string& body, long timeout_ms = 5000) {
  Reply reply;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, (url + "/").c_str());
  // libcurl keeps only the pointer here, so body must live until the transfer is over; the
  // caller's string does.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  reply.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(easy);
  return reply;
}

std::string export_envelope(const std::string& type, const std::string& id) {
  // The company is escaped in the request, so checks against "A & B" also show that the fake
  // unescapes what it parses.
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>" + type + "</TYPE><ID>" +
         id + "</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>"
              "</STATICVARIABLES></DESC></BODY></ENVELOPE>";
}

const std::string kImport =
    "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA><REQUESTDESC>"
    "<REPORTNAME>Vouchers</REPORTNAME></REQUESTDESC><REQUESTDATA/></IMPORTDATA></BODY></ENVELOPE>";

TEST(FakeTally, RoutesByIdThenTypeAndRecordsWhatItSaw) {
  FakeTally tally;
  // Two companies share a name and differ only in GUID; finding g-2 under that name shows the list
  // does not merge them.
  tally.set_companies({{"Shree Traders", "g-1"}, {"Shree Traders", "g-2"}});
  tally.on_type("Function", [](const TallyEnvelope&) { return FakeAnswer{200, "<RESULT>Shree Traders</RESULT>"}; });
  // This request matches the Function handler as well, and the ID handler must win. "$$Other" has
  // no ID handler and falls back to the type.
  tally.on_id("$$CurrentCompany", [](const TallyEnvelope& e) {
    return FakeAnswer{200, "<RESULT>" + e.current_companies.at(0) + "</RESULT>"};
  });

  const Reply list = post(tally.url(), export_envelope("Collection", "CompanyList"));
  EXPECT_NE(list.body.find("<NAME>Shree Traders</NAME>\r\n     <GUID>g-2</GUID>"), std::string::npos);
  EXPECT_NE(list.body.find("<CMPINFO>"), std::string::npos);
  EXPECT_EQ(post(tally.url(), export_envelope("Function", "$$CurrentCompany")).body, "<RESULT>A & B</RESULT>");
  EXPECT_EQ(post(tally.url(), export_envelope("Function", "$$Other")).body, "<RESULT>Shree Traders</RESULT>");
  // A collection nothing answers for is empty, but carries Tally's header as every export does.
  const Reply none = post(tally.url(), export_envelope("Collection", "HVRStockGroups"));
  EXPECT_NE(none.body.find(FakeTally::cmpinfo_header() + "<DATA><COLLECTION></COLLECTION></DATA>"), std::string::npos);
  EXPECT_NE(none.body.find("<STOCKGROUP>0</STOCKGROUP>"), std::string::npos);

  const auto recorded = tally.requests();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].envelope.tally_request, "Export");
  EXPECT_EQ(recorded[0].envelope.id, "CompanyList");
  EXPECT_EQ(recorded[0].envelope.static_variables.at("SVCURRENTCOMPANY"), "A & B");
  EXPECT_LE(recorded[0].wire_start, recorded[0].wire_end);
  // The lookup by ID ignores case: "companylist" finds the recorded "CompanyList".
  EXPECT_EQ(tally.requests_with_id("companylist").size(), 1u);
}

TEST(FakeTally, AnswersImportsInBothFormsAndSwitchesCompanies) {
  FakeTally tally;
  tally.set_companies({{"A", "g-a"}});
  // The switch hangs on an Import arriving, not on its success: the first answer below reports an
  // error, and the open company is B all the same.
  tally.switch_companies_after_next_import({{"B", "g-b"}});
  ImportAnswer failed;
  failed.created = 0;
  failed.errors = 1;
  failed.line_error = "Ledger 'X' does not exist!";
  failed.envelope_form = true;
  tally.queue_import_answer(failed);

  const Reply first = post(tally.url(), kImport);
  EXPECT_NE(first.body.find("<BODY><DATA><IMPORTRESULT><LINEERROR>Ledger 'X' does not exist!</LINEERROR>"),
            std::string::npos);
  EXPECT_EQ(tally.companies().at(0).name, "B");
  const Reply second = post(tally.url(), kImport);
  // rfind from position 0 is a starts-with test. The queued answer is used up by now, so the
  // second Import gets the default one in the bare RESPONSE form.
  EXPECT_EQ(second.body.rfind("<RESPONSE><CREATED>1</CREATED>", 0), 0u);
  EXPECT_EQ(tally.import_count(), 2u);
}

TEST(FakeTally, FlagsTwoRequestsOnTheWireAtOnce) {
  FakeTally tally;
  tally.inject(Fault{FaultKind::SlowHeaders, 200, 0.3}, 1);
  // The plain macro catches failures of the current thread only, and this one may be reported by
  // another thread.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        std::thread slow([&] { post(tally.url(), export_envelope("Collection", "CompanyList")); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        post(tally.url(), export_envelope("Collection", "CompanyList"));
        slow.join();
      },
      "two requests were on the fake Tally's wire at once");
  EXPECT_EQ(tally.overlap_violations(), 1);
}

TEST(FakeTally, BackToBackRequestsAreNeverCountedAsOverlapping) {
  FakeTally tally;
  // One request ends just before the next begins, which would expose a fake that marks a request
  // finished too late.
  for (int i = 0; i < 50; ++i) post(tally.url(), export_envelope("Collection", "CompanyList"));
  EXPECT_EQ(tally.overlap_violations(), 0);
}

TEST(FakeTally, FaultsShapeTheBytesOnTheWire) {
  FakeTally tally;
  tally.set_companies({{"Caf\xC3\xA9", "g"}});
  const std::string list = export_envelope("Collection", "CompanyList");

  // Each inject without a count is meant for the one post that follows, so the pairs must stay
  // together and in order.
  tally.inject(Fault{FaultKind::Status, 503});
  EXPECT_EQ(post(tally.url(), list).status, 503);
  tally.inject(Fault{FaultKind::EmptyOk});
  Reply empty = post(tally.url(), list);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  tally.inject(Fault{FaultKind::Windows1252});
  // The UTF-8 pair C3 A9 becomes the single byte E9.
  EXPECT_NE(post(tally.url(), list).body.find("Caf\xE9<"), std::string::npos);
  tally.inject(Fault{FaultKind::Utf16});
  // The byte order mark FF FE, then "<" as 3C 00. The explicit length 4 keeps the NUL in the
  // expected string.
  EXPECT_EQ(post(tally.url(), list).body.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  tally.inject(Fault{FaultKind::Ctrl4Markers});
  EXPECT_NE(post(tally.url(), list).body.find("<NAME>&#4; Caf"), std::string::npos);
  tally.inject(Fault{FaultKind::MalformedXml});
  EXPECT_EQ(post(tally.url(), list).body.find("</ENVELOPE>"), std::string::npos);
  Fault oversize{FaultKind::Oversize};
  oversize.size = 3 << 20;
  tally.inject(oversize);
  // 3 << 20 is 3,145,728 bytes.
  EXPECT_EQ(post(tally.url(), list).body.size(), 3u << 20);
  tally.inject(Fault{FaultKind::ResetMidBody});
  EXPECT_NE(post(tally.url(), list).code, CURLE_OK);
  tally.inject(Fault{FaultKind::CloseNoAnswer});
  EXPECT_EQ(post(tally.url(), list).code, CURLE_GOT_NOTHING);
  tally.inject(Fault{FaultKind::Hang});
  EXPECT_EQ(post(tally.url(), list, 300).code, CURLE_OPERATION_TIMEDOUT);
  tally.inject(Fault{FaultKind::Drip, 200, 0.05});
  Reply drip = post(tally.url(), list, 400);
  EXPECT_EQ(drip.code, CURLE_OPERATION_TIMEDOUT);
  // Bytes had arrived before the timeout, which tells a slow body from a hang.
  EXPECT_GT(drip.body.size(), 2u);

  tally.stop_listening();
  // A refused connection shows the port is really closed; a silent listener would have timed out
  // instead.
  EXPECT_EQ(post(tally.url(), list).code, CURLE_COULDNT_CONNECT);
  tally.resume_listening();
  EXPECT_EQ(post(tally.url(), list).status, 200);
}

TEST(FakeTally, FaultsCanTargetOneRequestId) {
  FakeTally tally;
  // The request with another ID passes untouched and does not use up the count: the next two
  // CompanyList requests fail and the third succeeds.
  tally.inject(Fault{FaultKind::Status, 500}, 2, "CompanyList");
  EXPECT_EQ(post(tally.url(), export_envelope("Function", "$$CurrentCompany")).status, 200);
  EXPECT_EQ(post(tally.url(), export_envelope("Collection", "CompanyList")).status, 500);
  EXPECT_EQ(post(tally.url(), export_envelope("Collection", "CompanyList")).status, 500);
  EXPECT_EQ(post(tally.url(), export_envelope("Collection", "CompanyList")).status, 200);
}

}  // namespace
}  // namespace tally_agent::testing
