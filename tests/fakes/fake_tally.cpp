/*
 * Answers accounting requests over HTTP the way a Tally server would, with canned XML, and can
 * spoil the answer on demand. Each request goes through respond, which marks its socket as on the
 * wire, parses and records the envelope, takes at most one pending fault, gets an answer from the
 * handlers or defaults, and sends it plain or damaged. Two live requests at once fail the running
 * test. Settings and records are shared between test and server threads under one mutex, which is
 * released before any callback runs.
 */
#include "fakes/fake_tally.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/utf8.hpp"

namespace tally_agent::testing {
namespace {

// The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace has no first character to cut from, so it becomes empty here.
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

double monotonic_now() { return system_monotonic_clock()->now(); }

// The client closed its end (it gave up waiting), so the request is off the wire.
bool client_gone(int fd) {
  // The zero timeout makes this a glance, not a wait. POLLRDHUP has to be asked for, while POLLHUP
  // and POLLERR are reported unasked.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::vector<std::uint32_t> code_points(const std::string& s) {
  std::vector<std::uint32_t> out;
  // The loop has no step of its own because next_code_point moves i past the character it read.
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

std::string to_windows_1252(const std::string& utf8) {
  // Holds the code points that Windows-1252 places in bytes 0x80 to 0x9F, where it differs from
  // Latin-1.
  static const std::map<std::uint32_t, unsigned char> high = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
      {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
      {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
      {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
      {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  std::string out;
  for (std::uint32_t cp : code_points(utf8)) {
    // ASCII and 0xA0 to 0xFF keep their value as the byte. The rest go through the table, so the
    // euro sign U+20AC becomes 0x80, and what the code page lacks, such as the rupee sign U+20B9,
    // becomes a question mark.
    if (cp < 0x80 || (cp >= 0xA0 && cp < 0x100)) out.push_back(static_cast<char>(cp));
    else if (auto it = high.find(cp); it != high.end()) out.push_back(static_cast<char>(it->second));
    else out.push_back('?');
  }
  return out;
}

std::string to_utf16le_with_bom(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  // Low byte first, matching the FF FE mark that opens the output.
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (std::uint32_t cp : code_points(utf8)) {
    // Code points beyond 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
    // bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // Steps over the inserted text, so a replacement that contains the searched text, as the marker
  // fault's does, is not replaced again without end. The searched text must not be empty.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The length is a parameter, not measured from a body, so a fault can promise more bytes than it
// will send.
std::string headers_for(int status, std::size_t length, const std::string& content_type) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
         "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

const char* kEmptyAnswer =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DESC></DESC><DATA></DATA></BODY></ENVELOPE>";

}  // namespace

std::string escape_xml_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Works in a single pass, so the ampersands it adds are not escaped again. Quotes are escaped
    // because names also go into attributes; other bytes, UTF-8 included, pass unchanged.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A prefix test in any case, so "Import" and "IMPORT DATA" both count, while an empty request does
// not.
bool TallyEnvelope::is_import() const { return lower(tally_request).rfind("import", 0) == 0; }

TallyEnvelope parse_tally_envelope(const std::string& body) {
  TallyEnvelope env;
  env.raw = body;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default)) {
    // A body that is not well-formed can still be recognised as an import by its text, so it is
    // counted and answered as one. The other fields stay empty and parsed is not set.
    if (body.find("<TALLYREQUEST>Import") != std::string::npos) env.tally_request = "Import";
    return env;
  }
  env.parsed = true;
  // pugixml gives null nodes for missing elements and empty strings for their values, so an
  // envelope without a header needs no checks here.
  const pugi::xml_node header = doc.child("ENVELOPE").child("HEADER");
  env.tally_request = trim(header.child_value("TALLYREQUEST"));
  env.type = trim(header.child_value("TYPE"));
  env.id = trim(header.child_value("ID"));
  // Searches at any depth and keeps each occurrence in document order, so a request naming the
  // company twice shows both.
  for (const pugi::xpath_node& node : doc.select_nodes("//SVCURRENTCOMPANY")) {
    env.current_companies.push_back(trim(node.node().text().get()));
  }
  for (const pugi::xpath_node& vars : doc.select_nodes("//STATICVARIABLES")) {
    for (const pugi::xml_node& child : vars.node().children()) {
      // Skips comments and stray text between the variables.
      if (child.type() == pugi::node_element) env.static_variables.emplace(child.name(), trim(child.text().get()));
    }
  }
  return env;
}

std::string ImportAnswer::to_xml() const {
  std::string counts = "<CREATED>" + std::to_string(created) + "</CREATED><ALTERED>" + std::to_string(altered) +
                       "</ALTERED><DELETED>0</DELETED><LASTVCHID>" + escape_xml_text(last_voucher_id) +
                       "</LASTVCHID><LASTMID>0</LASTMID><COMBINED>0</COMBINED><IGNORED>" + std::to_string(ignored) +
                       "</IGNORED><ERRORS>" + std::to_string(errors) + "</ERRORS><CANCELLED>" +
                       std::to_string(cancelled) + "</CANCELLED><EXCEPTIONS>" + std::to_string(exceptions) +
                       "</EXCEPTIONS>";
  // Placed ahead of the counts, and left out entirely when there is no error, so a client sees an
  // absent element and not an empty one.
  if (line_error) counts = "<LINEERROR>" + escape_xml_text(*line_error) + "</LINEERROR>" + counts;
  // The same counts can come bare in RESPONSE or wrapped as IMPORTRESULT in a full envelope, to
  // exercise a client's reading of both.
  if (!envelope_form) return "<RESPONSE>" + counts + "</RESPONSE>";
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA><IMPORTRESULT>" + counts +
         "</IMPORTRESULT></DATA></BODY></ENVELOPE>";
}

const std::string& FakeTally::cmpinfo_header() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string header =
      "<DESC><CMPINFO><COMPANY>0</COMPANY><GROUP>0</GROUP><LEDGER>0</LEDGER><COSTCENTRE>0</COSTCENTRE>"
      "<GODOWN>0</GODOWN><STOCKGROUP>0</STOCKGROUP><STOCKITEM>0</STOCKITEM><VOUCHERTYPE>0</VOUCHERTYPE>"
      "<CURRENCY>0</CURRENCY><UNIT>0</UNIT><TAXUNIT>0</TAXUNIT><VOUCHER>0</VOUCHER></CMPINFO></DESC>";
  return header;
}

std::string FakeTally::company_list_xml(const std::vector<FakeCompany>& companies) {
  std::string xml = "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n <BODY>\r\n  " +
                    cmpinfo_header() + "\r\n  <DATA>\r\n   <COLLECTION>\r\n";
  // No companies gives a valid answer with an empty COLLECTION.
  for (const auto& company : companies) {
    xml += "    <COMPANY NAME=\"" + escape_xml_text(company.name) + "\" RESERVEDNAME=\"\">\r\n     <NAME>" +
           escape_xml_text(company.name) + "</NAME>\r\n     <GUID>" + escape_xml_text(company.guid) + "</GUID>\r\n    </COMPANY>\r\n";
  }
  return xml + "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
}

FakeTally::FakeTally() {
  server_ = std::make_unique<RawHttpServer>([this](int fd, const RawRequest& r) { respond(fd, r); });
  // Kept apart from the server so that the url stays the same while the fake is not listening.
  port_ = server_->port();
}

FakeTally::~FakeTally() {
  // Set before the server is destroyed, to end the pauses of answers still in progress. A hanging
  // answer would otherwise wait for its client to leave.
  stopping_ = true;
  server_.reset();
}

int FakeTally::port() const { return port_; }
std::string FakeTally::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeTally::set_companies(std::vector<FakeCompany> companies) {
  std::lock_guard lock(mu_);
  companies_ = std::move(companies);
}

std::vector<FakeCompany> FakeTally::companies() const {
  std::lock_guard lock(mu_);
  return companies_;
}

// Takes effect once, when an import reaches the default import path. An import taken by an id or
// type handler leaves the change pending.
void FakeTally::switch_companies_after_next_import(std::vector<FakeCompany> companies) {
  std::lock_guard lock(mu_);
  companies_after_import_ = std::move(companies);
}

void FakeTally::set_import_answer(ImportAnswer answer) {
  std::lock_guard lock(mu_);
  default_import_ = std::move(answer);
}

// Rendered to XML now and put in the same queue as raw answers, so the two kinds are served in the
// order they were queued.
void FakeTally::queue_import_answer(ImportAnswer answer) { queue_import_raw(FakeAnswer{200, answer.to_xml()}); }

void FakeTally::queue_import_raw(FakeAnswer answer) {
  std::lock_guard lock(mu_);
  queued_imports_.push_back(std::move(answer));
}

// Ids match in any case, and registering one again replaces its handler. An id handler is
// preferred to a type handler, and either replaces the default import handling too.
void FakeTally::on_id(const std::string& id, Handler handler) {
  std::lock_guard lock(mu_);
  id_handlers_[lower(id)] = std::move(handler);
}

void FakeTally::on_type(const std::string& type, Handler handler) {
  std::lock_guard lock(mu_);
  type_handlers_[lower(type)] = std::move(handler);
}

// Observers add up and run in the order they were added, unlike the request hook below, which
// holds only the latest.
void FakeTally::on_import(ImportObserver observer) {
  std::lock_guard lock(mu_);
  import_observers_.push_back(std::move(observer));
}

void FakeTally::on_request(std::function<void(const TallyEnvelope&)> hook) {
  std::lock_guard lock(mu_);
  request_hook_ = std::move(hook);
}

// Skip lets matching requests through first. With count 2 and skip 1, the first match is answered
// normally and the next two get the fault. An empty id matches any request.
void FakeTally::inject(Fault fault, int count, const std::string& only_id, int skip) {
  std::lock_guard lock(mu_);
  faults_.push_back(PendingFault{fault, count, lower(only_id), skip});
}

void FakeTally::stop_listening() { server_.reset(); }

void FakeTally::resume_listening() {
  if (server_) return;
  // Binds the earlier port again, so clients keep their url; recorded requests and handlers were
  // not touched by the stop.
  server_ = std::make_unique<RawHttpServer>([this](int fd, const RawRequest& r) { respond(fd, r); }, port_);
}

std::vector<TallyRecordedRequest> FakeTally::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<TallyRecordedRequest> FakeTally::requests_with_id(const std::string& id) const {
  std::vector<TallyRecordedRequest> out;
  // Works on the copy that requests() makes under the lock, so this method must not take the lock
  // itself.
  for (auto& r : requests()) {
    if (lower(r.envelope.id) == lower(id)) out.push_back(r);
  }
  return out;
}

std::size_t FakeTally::import_count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [](const TallyRecordedRequest& r) { return r.envelope.is_import(); }));
}

void FakeTally::clear_requests() {
  {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // There is no server to clear while listening is stopped.
  if (server_) server_->clear_requests();
}

std::optional<Fault> FakeTally::take_fault(const TallyEnvelope& envelope) {
  std::lock_guard lock(mu_);
  // The first entry that is ready wins. Entries still skipping are counted down and passed over,
  // so a later entry can fire on the same request, while entries after the winner are left
  // untouched.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->only_id.empty() && it->only_id != lower(envelope.id)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // Copied first, because erasing the entry would leave the iterator dangling.
    Fault fault = it->fault;
    if (--it->remaining <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

FakeAnswer FakeTally::answer_for(const TallyEnvelope& envelope) {
  Handler handler;
  std::function<void(const TallyEnvelope&)> hook;
  {
    // Callbacks are copied under the lock and called after it is released, so one that calls back
    // into the fake, say to set the companies, does not block on a lock its own thread holds.
    std::lock_guard lock(mu_);
    hook = request_hook_;
    if (auto it = id_handlers_.find(lower(envelope.id)); !envelope.id.empty() && it != id_handlers_.end()) {
      handler = it->second;
    } else if (auto t = type_handlers_.find(lower(envelope.type)); !envelope.type.empty() && t != type_handlers_.end()) {
      handler = t->second;
    }
  }
  if (hook) hook(envelope);
  if (handler) return handler(envelope);
  if (envelope.is_import()) {
    FakeAnswer answer{200, ""};
    std::vector<ImportObserver> observers;
    {
      std::lock_guard lock(mu_);
      answer.body = default_import_.to_xml();
      // A queued answer overrides the default and is used up, even when a fault later keeps it
      // from the client.
      if (!queued_imports_.empty()) {
        answer = queued_imports_.front();
        queued_imports_.pop_front();
      }
      // Done before the observers run and before the answer is sent, so a client that asks right
      // after its import already sees the new companies.
      if (companies_after_import_) {
        companies_ = *companies_after_import_;
        companies_after_import_.reset();
      }
      observers = import_observers_;
    }
    for (const auto& observer : observers) observer(envelope, answer);
    return answer;
  }
  // Reached only without a matching handler and for a request that is not an import. companies()
  // takes the lock itself, so it must be free here.
  if (lower(envelope.id) == "companylist") return FakeAnswer{200, company_list_xml(companies())};
  // An empty collection still comes with Tally's header block.
  if (lower(envelope.type) == "collection") {
    return FakeAnswer{200, "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY>" +
                               cmpinfo_header() + "<DATA><COLLECTION></COLLECTION></DATA></BODY></ENVELOPE>"};
  }
  return FakeAnswer{200, kEmptyAnswer};
}

// A request whose client has hung up (it gave up waiting) no longer occupies the wire, even
// while its answer is still being held back.
void FakeTally::enter_wire(int fd) {
  bool overlap = false;
  {
    std::lock_guard lock(mu_);
    // Once a client is seen to have gone, its entry stops counting for good, though it remains
    // until its answer finishes.
    for (auto& [other, counted] : on_wire_) {
      if (counted && client_gone(other)) counted = false;
      overlap = overlap || counted;
    }
    on_wire_[fd] = true;
  }
  // Reported without ending the request: the test is marked failed, but the client still gets its
  // answer.
  if (overlap) {
    overlap_violations_++;
    ADD_FAILURE() << "two requests were on the fake Tally's wire at once";
  }
}

void FakeTally::leave_wire(int fd) {
  std::lock_guard lock(mu_);
  on_wire_.erase(fd);
}

void FakeTally::respond(int fd, const RawRequest& request) {
  const double start = monotonic_now();
  enter_wire(fd);
  TallyEnvelope envelope = parse_tally_envelope(request.body);
  std::size_t index;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(TallyRecordedRequest{envelope, request.headers, start, 0});
    // An index is kept, not a reference, because later requests may make the vector move its
    // elements.
    index = requests_.size() - 1;
  }
  // The answer is worked out even when a fault will hide it, so hooks and observers run and queued
  // imports are used up. A client can thus meet an import that took effect although its reply was
  // lost.
  const std::optional<Fault> fault = take_fault(envelope);
  FakeAnswer answer = answer_for(envelope);
  // The wire is free again just before the client can hold the whole answer, so a client
  // that sends its next request at once is never counted as overlapping.
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      // The record may have been cleared while this answer was held back.
      if (index < requests_.size()) requests_[index].wire_end = monotonic_now();
    }
    leave_wire(fd);
  };
  // Waits, but ends early when the fake stops or the client hangs up; answers false then.
  auto pause = [&](double seconds) {
    const double until = monotonic_now() + seconds;
    while (monotonic_now() < until) {
      if (stopping_ || client_gone(fd)) return false;
      // Short sleeps bound how long a stop or hang-up goes unnoticed to about 5 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  auto send_then_finish = [&](const std::string& bytes) {
    // A 200-byte answer goes out as 199 bytes, then finish, then the last one. A single byte is
    // sent only after finish.
    if (bytes.size() > 1) RawHttpServer::send_all(fd, bytes.substr(0, bytes.size() - 1));
    finish();
    if (!bytes.empty()) RawHttpServer::send_all(fd, bytes.substr(bytes.size() - 1));
  };

  if (!fault) {
    send_then_finish(RawHttpServer::response(answer.status, answer.body, answer.content_type));
    return;
  }
  switch (fault->kind) {
    case FaultKind::Status:
      send_then_finish(RawHttpServer::response(fault->status, "<ENVELOPE>Internal error</ENVELOPE>"));
      return;
    case FaultKind::EmptyOk:
      send_then_finish(RawHttpServer::response(200, ""));
      return;
    case FaultKind::SlowHeaders:
      pause(fault->delay_s);
      send_then_finish(RawHttpServer::response(answer.status, answer.body, answer.content_type));
      return;
    case FaultKind::Drip: {
      // Promises a million bytes more than the body, so the client cannot take the answer as
      // complete when the body has gone round once.
      RawHttpServer::send_all(fd, headers_for(200, answer.body.size() + 1'000'000, answer.content_type));
      // Repeats the body one byte at a time until the client leaves or the fake stops. Steady
      // bytes keep a per-read timeout from firing, so this tests a limit on the whole request. The
      // minimum of 1 avoids dividing by zero for an empty body.
      for (std::size_t i = 0;; i = (i + 1) % std::max<std::size_t>(answer.body.size(), 1)) {
        if (!RawHttpServer::send_all(fd, answer.body.empty() ? " " : answer.body.substr(i, 1))) break;
        if (!pause(fault->delay_s)) break;
      }
      finish();
      return;
    }
    case FaultKind::Oversize:
      send_then_finish(RawHttpServer::response(200, std::string(fault->size, 'x')));
      return;
    case FaultKind::ResetMidBody:
      // Announces the full length but sends half: a 100-byte body stops after 50.
      RawHttpServer::send_all(fd, headers_for(200, answer.body.size(), answer.content_type) +
                                      answer.body.substr(0, answer.body.size() / 2));
      // Gives the half body time to arrive, since a reset can discard data still on its way.
      pause(0.05);
      finish();
      RawHttpServer::reset(fd);
      return;
    case FaultKind::CloseNoAnswer:
      finish();
      return;
    case FaultKind::Hang:
      // Sends nothing; the loop ends only when the client hangs up or the fake stops.
      while (pause(0.05)) {
      }
      finish();
      return;
    case FaultKind::Windows1252:
      // The content type names no charset, so the client has to work out the encoding from the
      // bytes.
      send_then_finish(RawHttpServer::response(answer.status, to_windows_1252(answer.body), "text/xml"));
      return;
    case FaultKind::Utf16:
      send_then_finish(RawHttpServer::response(answer.status, to_utf16le_with_bom(answer.body),
                                               "text/xml; charset=utf-16"));
      return;
    case FaultKind::MalformedXml:
      // The cut body is sent as a finished response, so the transfer succeeds and only the XML
      // parser meets the fault.
      send_then_finish(RawHttpServer::response(answer.status, answer.body.substr(0, answer.body.size() / 2)));
      return;
    case FaultKind::Ctrl4Markers:
      // A reference to control character 4 is not allowed in XML 1.0, so a strict parser rejects
      // it. Only NAME elements get it; NAME attributes are unchanged.
      send_then_finish(RawHttpServer::response(answer.status, replace_all(answer.body, "<NAME>", "<NAME>&#4; ")));
      return;
  }
}

}  // namespace tally_agent::testing
