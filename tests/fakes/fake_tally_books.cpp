/*
 * Answers a fake Tally server's exports from companies, vouchers and voucher types held in memory.
 * The constructor registers one handler per request ID. Handlers for vouchers, totals and profiles
 * read the company, dates or filter formula from the envelope, and the answers are built as XML
 * text from lists that the setters also change, so a test can alter the books between two
 * requests. That shared state is guarded by mu_. Imports reach the voucher list only after
 * record_imports has been called.
 */
#include "fakes/fake_tally_books.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <pugixml.hpp>

namespace tally_agent::testing {

// Accepts two shapes and returns "" for others: eight digits, "20250401", or eleven characters
// with an English month, "01-Apr-2025"; both give "2025-04-01". The month's case must match the
// table, while the separators and the day and month ranges are not checked.
std::string FakeTallyBooks::iso_from_static_date(const std::string& sv) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (sv.size() == 8 && sv.find_first_not_of("0123456789") == std::string::npos) {
    return sv.substr(0, 4) + "-" + sv.substr(4, 2) + "-" + sv.substr(6, 2);
  }
  if (sv.size() != 11) return "";
  for (int i = 0; i < 12; ++i) {
    if (sv.substr(3, 3) == months[i]) {
      // Pads one-digit months so that the result sorts as text: Sep is i = 8 and gives "09", Oct
      // is i = 9 and gives "10".
      const std::string mm = (i < 9 ? "0" : "") + std::to_string(i + 1);
      return sv.substr(7, 4) + "-" + mm + "-" + sv.substr(0, 2);
    }
  }
  return "";
}

namespace {

// The filter formula of the envelope's SYSTEM element.
std::string formula(const TallyEnvelope& e) {
  // Parsing the raw envelope also decodes entities, so &gt; and &quot; become the plain characters
  // that type_filter and number_after search for. The first SYSTEM element in document order is
  // used; no SYSTEM, or unparsable XML, gives "".
  pugi::xml_document doc;
  if (!doc.load_string(e.raw.c_str())) return "";
  const pugi::xpath_node sys = doc.select_node("//SYSTEM");
  return sys ? sys.node().text().get() : "";
}

// The quoted text after `$VOUCHERTYPENAME = "`, when the formula has one.
std::optional<std::string> type_filter(const std::string& f) {
  // The spacing must match exactly. For $VOUCHERTYPENAME = "Sales" the key is 20 characters long,
  // the closing quote is at 25, and the 5 characters between are returned. Without a closing
  // quote, substr stops at the end of the formula. nullopt means no type filter, which differs
  // from a filter on an empty name.
  const std::string key = "$VOUCHERTYPENAME = \"";
  const auto at = f.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto end = f.find('"', at + key.size());
  return f.substr(at + key.size(), end - at - key.size());
}

// Reads digits up to the first character that is not part of the number: "$ALTERID > 120 AND ..."
// with the key "$ALTERID > " gives 120. A missing key gives 0, the same as a written 0.
std::int64_t number_after(const std::string& f, const std::string& key) {
  const auto at = f.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoll(f.c_str() + at + key.size(), nullptr, 10);
}

// When a request names several companies the first one counts; "" means it named none.
std::string company_of(const TallyEnvelope& e) {
  return e.current_companies.empty() ? std::string() : e.current_companies.front();
}

std::string sv(const TallyEnvelope& e, const char* name) {
  const auto it = e.static_variables.find(name);
  return it == e.static_variables.end() ? std::string() : it->second;
}

}  // namespace

// The handlers capture this and stay registered in the FakeTally, so this object must stay alive,
// at the same address, for as long as the server may answer these IDs.
FakeTallyBooks::FakeTallyBooks(FakeTally& tally) : tally_(tally) {
  tally_.on_id("WexelCompanyCaps", [this](const TallyEnvelope& e) { return caps(e); });
  tally_.on_id("WexelCurrentPeriod", [this](const TallyEnvelope& e) { return period(e); });
  tally_.on_id("WexelCurrentDate", [this](const TallyEnvelope&) {
    std::lock_guard lock(mu_);
    // The name is a fixed X, so the date is the same whichever company the request names. The date
    // is written as stored, without escaping.
    return FakeAnswer{200, wrap_collection("<COMPANY><NAME>X</NAME><DCURDATE>" + current_date_ + "</DCURDATE></COMPANY>")};
  });
  // The two active-company probes answer with a bare RESULT instead of a collection. An unset
  // probe and one set to "" look the same on the wire: an empty RESULT.
  tally_.on_id("Company", [this](const TallyEnvelope&) {
    std::lock_guard lock(mu_);
    return FakeAnswer{200, "<ENVELOPE><BODY><DATA><RESULT>" + escape_xml_text(sv_answer_.value_or("")) + "</RESULT></DATA></BODY></ENVELOPE>"};
  });
  tally_.on_id("$$CurrentCompany", [this](const TallyEnvelope&) {
    std::lock_guard lock(mu_);
    return FakeAnswer{200, "<ENVELOPE><BODY><DATA><RESULT>" + escape_xml_text(func_answer_.value_or("")) + "</RESULT></DATA></BODY></ENVELOPE>"};
  });
  // These IDs share one date-window handler, yet scripted failures still count calls separately
  // for each ID. The incremental collection below selects by ALTERID and ignores the dates.
  for (const char* id : {"VozuDU Voucher Collection", "VozuDU Voucher Type Window Collection",
                         "Wexel Voucher Count Collection", "Wexel Explicit Date Voucher Collection"}) {
    tally_.on_id(id, [this](const TallyEnvelope& e) { return vouchers_answer(e, false); });
  }
  tally_.on_id("VozuDU Incremental Voucher Collection", [this](const TallyEnvelope& e) { return vouchers_answer(e, true); });
  tally_.on_id("WexelVchTypeTotals", [this](const TallyEnvelope& e) { return totals(e); });
  tally_.on_id("HVRVoucherTypes", [this](const TallyEnvelope&) { return voucher_types_answer(); });
  tally_.on_id("WexelVoucherAlterId", [this](const TallyEnvelope&) { return counters("ALTVCHID"); });
  tally_.on_id("WexelMasterAlterId", [this](const TallyEnvelope&) { return counters("ALTMSTID"); });
  tally_.on_id("WexelCompanyProfile", [this](const TallyEnvelope& e) { return profile(e); });
}

// The inner text goes in unchanged, so callers must already have escaped names and values and
// closed their elements.
std::string FakeTallyBooks::wrap_collection(const std::string& inner) {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY>" + FakeTally::cmpinfo_header() +
         "<DATA><COLLECTION>" + inner + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

std::string FakeTallyBooks::voucher_xml(const BookVoucher& v) {
  std::string date = v.date;
  // Tally's wire form has no dashes: "2025-04-01" becomes "20250401", which iso_from_static_date
  // can read back.
  date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
  const auto flag = [](bool on) { return on ? "Yes" : "No"; };
  std::string lines;
  for (const auto& [ledger, amount] : v.ledgers) {
    char amount_text[64];
    // The sign decides ISDEEMEDPOSITIVE: -1250.5 is written as "-1250.50" with Yes, and zero or a
    // positive amount gets No.
    std::snprintf(amount_text, sizeof amount_text, "%.2f", amount);
    lines += "<ALLLEDGERENTRIES.LIST><LEDGERNAME>" + escape_xml_text(ledger) + "</LEDGERNAME><ISDEEMEDPOSITIVE>" +
             flag(amount < 0) + "</ISDEEMEDPOSITIVE><AMOUNT>" + amount_text + "</AMOUNT></ALLLEDGERENTRIES.LIST>";
  }
  // An empty party or reference leaves its element out altogether, while VOUCHERNUMBER and
  // NARRATION are written even when empty.
  const auto optional_element = [](const char* tag, const std::string& value) {
    return value.empty() ? std::string() : "<" + std::string(tag) + ">" + escape_xml_text(value) + "</" + tag + ">";
  };
  lines += optional_element("PARTYLEDGERNAME", v.party) + optional_element("REFERENCE", v.reference);
  for (const auto& item : v.stock_items) {
    lines += "<INVENTORYENTRIES.LIST><STOCKITEMNAME>" + escape_xml_text(item) + "</STOCKITEMNAME></INVENTORYENTRIES.LIST>";
  }
  return "<VOUCHER VCHTYPE=\"" + escape_xml_text(v.type) + "\"><DATE>" + date + "</DATE><GUID>" + escape_xml_text(v.guid) + "</GUID><MASTERID>" +
         std::to_string(v.master_id) + "</MASTERID><ALTERID>" + std::to_string(v.alter_id) +
         "</ALTERID><VOUCHERTYPENAME>" + escape_xml_text(v.type) + "</VOUCHERTYPENAME><VOUCHERNUMBER>" + escape_xml_text(v.number) +
         "</VOUCHERNUMBER><ISCANCELLED>" + flag(v.cancelled) + "</ISCANCELLED><ISOPTIONAL>" + flag(v.optional) +
         "</ISOPTIONAL><ISDELETED>" + flag(v.deleted) + "</ISDELETED><NARRATION>" + escape_xml_text(v.narration) +
         "</NARRATION>" + lines + "</VOUCHER>";
}

// Returns a copy made under the lock, so the caller can walk it while requests or imports go on
// changing the books.
std::vector<BookVoucher> FakeTallyBooks::vouchers() const {
  std::lock_guard lock(mu_);
  return vouchers_;
}

void FakeTallyBooks::set_companies(std::vector<BookCompany> companies) {
  std::vector<FakeCompany> list;
  // The server's list is built first, because companies is moved from below.
  for (const auto& c : companies) list.push_back(FakeCompany{c.name, c.guid});
  {
    std::lock_guard lock(mu_);
    companies_ = std::move(companies);
  }
  // Called after mu_ is released, so this lock is not held while calling into the server. For a
  // moment the two lists can differ.
  tally_.set_companies(std::move(list));
}

// svcurrentcompany feeds the "Company" request and current_company the "$$CurrentCompany" one.
// Each call overwrites both, so passing nullopt clears an earlier value.
void FakeTallyBooks::set_active_probes(std::optional<std::string> svcurrentcompany,
                                       std::optional<std::string> current_company) {
  std::lock_guard lock(mu_);
  sv_answer_ = std::move(svcurrentcompany);
  func_answer_ = std::move(current_company);
}

void FakeTallyBooks::set_current_date(std::string yyyymmdd) {
  std::lock_guard lock(mu_);
  current_date_ = std::move(yyyymmdd);
}

void FakeTallyBooks::set_voucher_types(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  voucher_types_ = std::move(names);
}

void FakeTallyBooks::add_voucher(BookVoucher voucher) {
  std::lock_guard lock(mu_);
  vouchers_.push_back(std::move(voucher));
}

void FakeTallyBooks::add_vouchers(std::vector<BookVoucher> vouchers) {
  std::lock_guard lock(mu_);
  for (auto& v : vouchers) vouchers_.push_back(std::move(v));
}

// Matches on GUID alone and overwrites the whole record in place, including company and alter_id.
// An edit that the incremental collection should pick up therefore needs a higher alter_id from
// the caller. With no match nothing is added and the result is false.
bool FakeTallyBooks::replace_voucher(const BookVoucher& voucher) {
  std::lock_guard lock(mu_);
  for (auto& v : vouchers_) {
    if (v.guid == voucher.guid) {
      v = voucher;
      return true;
    }
  }
  return false;
}

void FakeTallyBooks::set_voucher_counter(const std::string& company, std::optional<std::int64_t> value) {
  std::lock_guard lock(mu_);
  // No early exit: open companies may share a name, and each match gets the value. An unknown name
  // changes nothing.
  for (auto& c : companies_) {
    if (c.name == company) c.alt_vch_id = value;
  }
}

void FakeTallyBooks::set_master_xml(const std::string& id, std::string elements_xml) {
  // The handler owns its copy of the XML and does not use this or mu_, so its answer stays fixed
  // once registered.
  tally_.on_id(id, [xml = std::move(elements_xml)](const TallyEnvelope&) {
    return FakeAnswer{200, wrap_collection(xml)};
  });
}

// Lists all companies, whichever one the request names, followed by the voucher types as siblings
// in the same collection.
FakeAnswer FakeTallyBooks::caps(const TallyEnvelope&) {
  std::lock_guard lock(mu_);
  std::string inner;
  for (const auto& c : companies_) {
    inner += "<COMPANY NAME=\"" + escape_xml_text(c.name) + "\"><NAME>" + escape_xml_text(c.name) + "</NAME>";
    if (!c.books_from.empty()) inner += "<BOOKSFROM>" + c.books_from + "</BOOKSFROM>";
    inner += "<ISGSTON>" + c.gst + "</ISGSTON><ISINVENTORYON>" + c.inventory + "</ISINVENTORYON><ISBILLWISEON>" +
             c.billwise + "</ISBILLWISEON><ISINTEGRATED>" + c.integrated + "</ISINTEGRATED><ISLOCKED>" + c.locked +
             "</ISLOCKED></COMPANY>";
  }
  for (const auto& t : voucher_types_) inner += "<VOUCHERTYPE NAME=\"" + escape_xml_text(t) + "\"><NAME>" + escape_xml_text(t) + "</NAME></VOUCHERTYPE>";
  return FakeAnswer{200, wrap_collection(inner)};
}

FakeAnswer FakeTallyBooks::period(const TallyEnvelope&) {
  std::lock_guard lock(mu_);
  std::string inner;
  for (const auto& c : companies_) {
    inner += "<COMPANY><NAME>" + escape_xml_text(c.name) + "</NAME><DPFROM>" + c.dp_from + "</DPFROM><DPTO>" + c.dp_to +
             "</DPTO></COMPANY>";
  }
  return FakeAnswer{200, wrap_collection(inner)};
}

// Call this once per object: observers add up, so a second call would book each imported voucher
// twice.
void FakeTallyBooks::record_imports() {
  tally_.on_import([this](const TallyEnvelope& e, const FakeAnswer& a) { book_import(e, a); });
}

// Books an import only when its answer reports success, so a rejected import leaves no voucher
// behind. Vouchers are appended without looking for an existing GUID.
void FakeTallyBooks::book_import(const TallyEnvelope& e, const FakeAnswer& answer) {
  if (answer.status != 200 || answer.body.find("<LINEERROR>") != std::string::npos) return;
  pugi::xml_document reply;
  if (!reply.load_string(answer.body.c_str())) return;
  // The // search finds the counter at any depth, which covers both the RESPONSE and the ENVELOPE
  // answer forms. A missing counter reads as 0.
  const auto count = [&](const char* tag) {
    const pugi::xpath_node node = reply.select_node((std::string("//") + tag).c_str());
    return node ? std::atoll(node.node().text().get()) : 0;
  };
  // One error discards the whole import, even with CREATED above 0. Otherwise either CREATED or
  // ALTERED is enough.
  if (count("ERRORS") != 0 || count("CREATED") + count("ALTERED") == 0) return;
  const pugi::xpath_node last = reply.select_node("//LASTVCHID");
  const std::int64_t answered_id = last ? std::atoll(last.node().text().get()) : 0;

  pugi::xml_document doc;
  if (!doc.load_string(e.raw.c_str())) return;
  std::string company = company_of(e);
  // An import that names no company goes to the first open one. The server is asked before mu_ is
  // taken, so the lock is not held across that call.
  if (company.empty()) {
    const auto open = tally_.companies();
    if (!open.empty()) company = open.front().name;
  }
  std::lock_guard lock(mu_);
  for (const pugi::xpath_node& found : doc.select_nodes("//VOUCHER")) {
    const pugi::xml_node node = found.node();
    BookVoucher v;
    v.company = company;
    // Each voucher draws its own number, which becomes its alter_id, while a positive LASTVCHID is
    // used as master_id for all vouchers of the import. With the counter at 1000 and LASTVCHID 57,
    // two vouchers get master_id 57 for both and alter_id 1001 and 1002.
    const std::int64_t own = ++next_imported_id_;
    v.master_id = answered_id > 0 ? answered_id : own;
    v.alter_id = own;
    // The GUID comes from the GUID element, then the REMOTEID attribute, then a made-up value that
    // the counter keeps distinct.
    v.guid = node.child_value("GUID");
    if (v.guid.empty()) v.guid = node.attribute("REMOTEID").value();
    if (v.guid.empty()) v.guid = "guid-vch-" + std::to_string(own);
    v.type = node.attribute("VCHTYPE").value();
    if (v.type.empty()) v.type = node.child_value("VOUCHERTYPENAME");
    v.number = node.child_value("VOUCHERNUMBER");
    v.date = iso_from_static_date(node.child_value("DATE"));
    v.party = node.child_value("PARTYLEDGERNAME");
    // Entries under both list names are collected, the ALLLEDGERENTRIES ones first. An absent
    // AMOUNT counts as 0.
    for (const char* list : {"ALLLEDGERENTRIES.LIST", "LEDGERENTRIES.LIST"}) {
      for (const pugi::xml_node& line : node.children(list)) {
        v.ledgers.emplace_back(line.child_value("LEDGERNAME"), std::atof(line.child_value("AMOUNT")));
      }
    }
    vouchers_.push_back(std::move(v));
  }
}

// n counts from 1 over all calls for this ID since the object was made, not since this script was
// set: after two calls, n = 3 hits the next one. Scripting the same ID and n again replaces the
// answer. Only the voucher, totals and profile handlers consult these scripts.
void FakeTallyBooks::fail_call(const std::string& id, int n, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  failures_[{id, n}] = std::move(answer);
}

std::optional<FakeAnswer> FakeTallyBooks::scripted_failure(const std::string& id) {
  std::lock_guard lock(mu_);
  // Counts the call even when no failure is scripted. The lock is taken and released in here, so
  // handlers call this before taking mu_ themselves.
  const int n = ++calls_[id];
  const auto it = failures_.find({id, n});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Selects by company, optional type, and either an ALTERID range or a date window. Cancelled,
// optional and deleted vouchers are included with their flags set, unlike in totals.
FakeAnswer FakeTallyBooks::vouchers_answer(const TallyEnvelope& e, bool by_alter_id) {
  if (auto failed = scripted_failure(e.id)) return *failed;
  const std::string company = company_of(e);
  const std::string f = formula(e);
  const auto type = type_filter(f);
  const std::string from = iso_from_static_date(sv(e, "SVFROMDATE"));
  const std::string to = iso_from_static_date(sv(e, "SVTODATE"));
  const std::int64_t lo = number_after(f, "$ALTERID > ");
  const std::int64_t hi = number_after(f, "$ALTERID <= ");
  std::lock_guard lock(mu_);
  std::string inner;
  for (const auto& v : vouchers_) {
    if (v.company != company) continue;
    if (type && v.type != *type) continue;
    if (by_alter_id) {
      // The lower bound is exclusive and the upper inclusive: "> 10" with "<= 20" returns 11 to
      // 20, so a following window from 20 neither repeats nor skips one. A formula without the
      // upper bound gives hi = 0, which excludes all positive IDs.
      if (v.alter_id <= lo || v.alter_id > hi) continue;
    } else if (v.date < from || v.date > to) {
      continue;
    }
    inner += voucher_xml(v);
  }
  return FakeAnswer{200, wrap_collection(inner)};
}

FakeAnswer FakeTallyBooks::voucher_types_answer() {
  std::lock_guard lock(mu_);
  std::string inner;
  for (const auto& t : voucher_types_) {
    inner += "<VOUCHERTYPE NAME=\"" + escape_xml_text(t) + "\"><NAME>" + escape_xml_text(t) + "</NAME></VOUCHERTYPE>";
  }
  return FakeAnswer{200, wrap_collection(inner)};
}

FakeAnswer FakeTallyBooks::totals(const TallyEnvelope& e) {
  if (auto failed = scripted_failure(e.id)) return *failed;
  const std::string company = company_of(e);
  const std::string from = iso_from_static_date(sv(e, "SVFROMDATE"));
  const std::string to = iso_from_static_date(sv(e, "SVTODATE"));
  // Keyed by type, so the answer is sorted by name, and a type with nothing posted in the window
  // is absent instead of showing 0.
  std::map<std::string, int> counts;
  {
    std::lock_guard lock(mu_);
    for (const auto& v : vouchers_) {
      // Only posted vouchers count: of three Sales vouchers with one cancelled, DCNT is 2, while
      // the voucher collection returns all three.
      const bool posted = !v.cancelled && !v.optional && !v.deleted;
      if (v.company == company && posted && v.date >= from && v.date <= to) ++counts[v.type];
    }
  }
  std::string inner;
  for (const auto& [type, n] : counts) {
    inner += "<OBJECT><DTYPE>" + escape_xml_text(type) + "</DTYPE><DCNT>" + std::to_string(n) + "</DCNT></OBJECT>";
  }
  return FakeAnswer{200, wrap_collection(inner)};
}

FakeAnswer FakeTallyBooks::counters(const std::string& field) {
  std::lock_guard lock(mu_);
  std::string inner;
  for (const auto& c : companies_) {
    // Any field other than ALTVCHID reads the master counter. An unset counter gives an empty
    // element, which a client can tell apart from 0.
    const auto& value = field == "ALTVCHID" ? c.alt_vch_id : c.alt_mst_id;
    inner += "<COMPANY NAME=\"" + escape_xml_text(c.name) + "\"><" + field + ">" + (value ? std::to_string(*value) : "") + "</" +
             field + "></COMPANY>";
  }
  return FakeAnswer{200, wrap_collection(inner)};
}

// An unknown or unnamed company normally gives an empty collection with status 200, not an error.
// Companies sharing the requested name each get an element, and empty fields are left out.
FakeAnswer FakeTallyBooks::profile(const TallyEnvelope& e) {
  if (auto failed = scripted_failure(e.id)) return *failed;
  const std::string company = company_of(e);
  std::lock_guard lock(mu_);
  std::string inner;
  const auto element = [](const char* tag, const std::string& value) {
    return value.empty() ? std::string() : "<" + std::string(tag) + ">" + escape_xml_text(value) + "</" + tag + ">";
  };
  for (const auto& c : companies_) {
    if (c.name != company) continue;  // Tally answers for the company the request names
    inner += "<COMPANY>" + element("NAME", c.name) + element("BOOKSFROM", c.books_from) +
             element("STARTINGFROM", c.starting_from) + element("PARTYGSTIN", c.gstin) + element("STATENAME", c.state) +
             element("EMAIL", c.email) + "</COMPANY>";
  }
  return FakeAnswer{200, wrap_collection(inner)};
}

}  // namespace tally_agent::testing
