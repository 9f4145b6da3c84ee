// A fake Tally XML server on 127.0.0.1 (ephemeral port) for tests and tools/fake-tally.
// It routes on the envelope's TALLYREQUEST, TYPE and ID, holds the open companies (duplicates
// allowed), answers imports in both of Tally's answer forms, records every request with its
// headers and wire times, injects byte-level faults, and flags any two requests that are on its
// wire at the same time (Tally itself answers one at a time). Every call is thread-safe.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/raw_http_server.hpp"

namespace tally_agent::testing {

struct FakeCompany {
  std::string name;
  std::string guid;
};

// What the fake read out of one envelope.
struct TallyEnvelope {
  std::string raw;
  std::string tally_request;  // HEADER/TALLYREQUEST text, trimmed ("Export", "Import", ...)
  std::string type;           // HEADER/TYPE
  std::string id;             // HEADER/ID
  std::vector<std::string> current_companies;  // every SVCURRENTCOMPANY text
  std::map<std::string, std::string> static_variables;  // first value of each STATICVARIABLES child
  bool parsed = false;        // the envelope was well-formed XML
  bool is_import() const;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "text/xml; charset=utf-8";
};

// An import answer in Tally's RESPONSE form or its ENVELOPE/BODY/DATA/IMPORTRESULT form.
struct ImportAnswer {
  int created = 1;
  int altered = 0;
  int ignored = 0;
  int errors = 0;
  int exceptions = 0;
  int cancelled = 0;
  std::string last_voucher_id = "1";
  std::optional<std::string> line_error;
  bool envelope_form = false;
  std::string to_xml() const;
};

enum class FaultKind {
  Status,         // `status` with a short body
  EmptyOk,        // 200 with no body
  SlowHeaders,    // wait `delay_s` before the status line, then answer normally
  Drip,           // headers, then one byte of the body every `delay_s`
  Oversize,       // a 200 body of `size` bytes
  ResetMidBody,   // headers and half the body, then a connection reset
  CloseNoAnswer,  // close the connection without a byte
  Hang,           // never answer (until the fake is destroyed)
  Windows1252,    // the normal answer re-encoded as windows-1252 bytes
  Utf16,          // the normal answer as UTF-16LE with a byte-order mark
  MalformedXml,   // the normal answer cut in half
  Ctrl4Markers,   // "&#4;" markers inserted into every NAME text
};

struct Fault {
  FaultKind kind = FaultKind::Status;
  int status = 500;
  double delay_s = 0.5;
  std::size_t size = 0;
};

struct TallyRecordedRequest {
  TallyEnvelope envelope;
  std::map<std::string, std::string> headers;  // names lower-cased
  double wire_start = 0;  // monotonic seconds, when the request had arrived
  double wire_end = 0;    // monotonic seconds, when the answer was finished
};

class FakeTally {
 public:
  using Handler = std::function<FakeAnswer(const TallyEnvelope&)>;

  FakeTally();
  ~FakeTally();
  FakeTally(const FakeTally&) = delete;
  FakeTally& operator=(const FakeTally&) = delete;

  int port() const;
  std::string url() const;

  // Open companies, in Tally's order.
  void set_companies(std::vector<FakeCompany> companies);
  std::vector<FakeCompany> companies() const;
  // After the next import is answered, the open companies become these (a person switching).
  void switch_companies_after_next_import(std::vector<FakeCompany> companies);

  // Import answers: queued ones first (one per import), then the default.
  void set_import_answer(ImportAnswer answer);
  void queue_import_answer(ImportAnswer answer);
  void queue_import_raw(FakeAnswer answer);

  // Handlers by HEADER/ID or HEADER/TYPE (case-insensitive); an ID handler wins over a TYPE one.
  void on_id(const std::string& id, Handler handler);
  void on_type(const std::string& type, Handler handler);
  // Called with each request before it is answered (e.g. to switch companies between requests).
  void on_request(std::function<void(const TallyEnvelope&)> hook);
  // Called with each Import and the answer it got, after it was answered from the import
  // answers (not from an ID or TYPE handler): books that Imports change hang here. Observers
  // run in the order added, outside the fake's lock.
  using ImportObserver = std::function<void(const TallyEnvelope&, const FakeAnswer&)>;
  void on_import(ImportObserver observer);

  // Faults for the next `count` requests (optionally only those with this ID), after the
  // first `skip` of them went through untouched.
  void inject(Fault fault, int count = 1, const std::string& only_id = "", int skip = 0);

  // Stops listening (connections are refused) and starts again on the same port.
  void stop_listening();
  void resume_listening();

  std::vector<TallyRecordedRequest> requests() const;
  std::vector<TallyRecordedRequest> requests_with_id(const std::string& id) const;
  std::size_t import_count() const;
  void clear_requests();
  // Times two requests were on the wire at once; each also fails the running test.
  int overlap_violations() const { return overlap_violations_.load(); }

  // The company-list answer for these companies (Tally's collection form with a CMPINFO header).
  static std::string company_list_xml(const std::vector<FakeCompany>& companies);
  // The header block Tally puts before the DATA of every collection export: a count element
  // per kind of object (COMPANY, GROUP, LEDGER, ..., VOUCHER), all 0, inside DESC/CMPINFO.
  static const std::string& cmpinfo_header();

 private:
  struct PendingFault {
    Fault fault;
    int remaining;
    std::string only_id;
    int skip = 0;
  };

  void respond(int fd, const RawRequest& request);
  void enter_wire(int fd);
  void leave_wire(int fd);
  FakeAnswer answer_for(const TallyEnvelope& envelope);
  std::optional<Fault> take_fault(const TallyEnvelope& envelope);

  mutable std::mutex mu_;
  std::vector<FakeCompany> companies_;
  std::optional<std::vector<FakeCompany>> companies_after_import_;
  ImportAnswer default_import_;
  std::deque<FakeAnswer> queued_imports_;
  std::map<std::string, Handler> id_handlers_;
  std::map<std::string, Handler> type_handlers_;
  std::function<void(const TallyEnvelope&)> request_hook_;
  std::vector<ImportObserver> import_observers_;
  std::deque<PendingFault> faults_;
  std::vector<TallyRecordedRequest> requests_;
  std::map<int, bool> on_wire_;  // connection -> still counted as on the wire
  std::atomic<int> overlap_violations_{0};
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::unique_ptr<RawHttpServer> server_;
};

// &, <, > and " escaped, as the fakes write names and values into answers.
std::string escape_xml_text(const std::string& s);

// Parses an envelope the way the fake routes it; never throws.
TallyEnvelope parse_tally_envelope(const std::string& body);

}  // namespace tally_agent::testing
