/*
 * Keeps an in-memory set of masters in step with the Imports the fake Tally takes, and serves them
 * back to filtered collection requests. The constructor hooks both paths into the fake: an Import
 * goes to apply, which judges the answer first and only then reads the request, and a request with
 * the read-back ID goes to readback, which picks masters by company, type and exact name. Both
 * paths and the test's own add, find and all work on masters_ under mu_, so a test can seed the
 * book, run Imports and compare what was stored.
 */
#include "fakes/fake_tally_masters.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <pugixml.hpp>

namespace tally_agent::testing {

namespace {

std::string upper(std::string s) {
  // The cast keeps bytes above 0x7F, as in UTF-8 names, from reaching toupper as negative values,
  // which is undefined behaviour.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

bool is_master_tag(const std::string& tag) {
  return tag == "LEDGER" || tag == "GROUP" || tag == "STOCKITEM" || tag == "UNIT";
}

// Tally takes a master's Import only when its answer created or altered something cleanly.
bool accepted(const FakeAnswer& answer) {
  // One line error rejects the whole Import, even when the counters in the same answer report
  // something created.
  if (answer.status != 200 || answer.body.find("<LINEERROR>") != std::string::npos) return false;
  pugi::xml_document doc;
  if (!doc.load_string(answer.body.c_str())) return false;
  // Reads the first element of that name at any depth, so a bare RESPONSE and a full ENVELOPE both
  // work. A missing element or text that is no number counts as 0.
  auto count = [&](const char* tag) {
    const pugi::xpath_node node = doc.select_node((std::string("//") + tag).c_str());
    return node ? std::atoi(node.node().text().get()) : 0;
  };
  // ERRORS 0, CREATED 0, ALTERED 1 is accepted; ERRORS 1, CREATED 1 is not, and neither is an
  // answer with all three at 0.
  return count("ERRORS") == 0 && (count("CREATED") + count("ALTERED")) > 0;
}

// The text between the quotes of `$Name = "..."` in the filter formula.
std::optional<std::string> filtered_name(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) return std::nullopt;
  const pugi::xpath_node formula = doc.select_node("//SYSTEM[@TYPE='Formulae']");
  if (!formula) return std::nullopt;
  const std::string text = formula.node().text().get();
  // The first and the last quote bound the name, so quotes inside it survive: `$Name = "5" Pipe"`
  // gives `5" Pipe`. With one quote in the text both searches land on it and there is no name.
  const auto open = text.find('"');
  const auto close = text.rfind('"');
  if (open == std::string::npos || close == open) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

std::string escape(const std::string& s) { return escape_xml_text(s); }

// The type and the field keys become element names unescaped, so they must be valid XML names;
// only the values are escaped.
std::string node_xml(const BookMaster& m) {
  std::string out = "<" + m.type + " NAME=\"" + escape(m.name) + "\"><NAME>" + escape(m.name) + "</NAME>";
  out += "<GUID>" + escape(m.guid) + "</GUID><MASTERID>" + std::to_string(m.master_id) + "</MASTERID><ALTERID>" +
         std::to_string(m.alter_id) + "</ALTERID>";
  for (const auto& [tag, value] : m.fields) out += "<" + tag + ">" + escape(value) + "</" + tag + ">";
  return out + "</" + m.type + ">";
}

}  // namespace

FakeTallyMasterBook::FakeTallyMasterBook(FakeTally& tally, std::string readback_id) : tally_(tally) {
  // Both handlers hold this, so the book must stay alive, at the same address, for as long as the
  // fake can call them.
  tally_.on_import([this](const TallyEnvelope& e, const FakeAnswer& a) { apply(e, a); });
  tally_.on_id(readback_id, [this](const TallyEnvelope& e) { return readback(e); });
}

void FakeTallyMasterBook::add(BookMaster master) {
  std::lock_guard lock(mu_);
  master.type = upper(master.type);
  // In a fresh book the first id given out is 1001. The id has to be settled before the GUID,
  // which is built from it.
  if (master.master_id == 0) master.master_id = ++next_id_;
  if (master.guid.empty()) master.guid = "guid-master-" + std::to_string(master.master_id);
  masters_.push_back(std::move(master));
}

void FakeTallyMasterBook::add(const std::string& company, const std::string& type, const std::string& name,
                              std::map<std::string, std::string> fields) {
  BookMaster m;
  m.company = company;
  m.type = type;
  m.name = name;
  m.fields = std::move(fields);
  add(std::move(m));
}

std::optional<BookMaster> FakeTallyMasterBook::find(const std::string& company, const std::string& type,
                                                    const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& m : masters_) {
    // Hands out a copy, so the result stays valid when a later Import changes or erases the
    // master.
    if (m.company == company && m.type == upper(type) && m.name == name) return m;
  }
  return std::nullopt;
}

std::vector<BookMaster> FakeTallyMasterBook::all() const {
  std::lock_guard lock(mu_);
  return masters_;
}

int FakeTallyMasterBook::applied_imports() const {
  std::lock_guard lock(mu_);
  return applied_;
}

void FakeTallyMasterBook::duplicate_next_answers(int count) {
  std::lock_guard lock(mu_);
  duplicates_ = count;
}

std::string FakeTallyMasterBook::import_xml(const std::string& company, const std::string& type,
                                            const std::string& name, const std::map<std::string, std::string>& fields,
                                            const std::string& action) {
  const std::string tag = upper(type);
  std::string inner;
  for (const auto& [field, value] : fields) inner += "<" + field + ">" + escape(value) + "</" + field + ">";
  return "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA><REQUESTDESC>"
         "<REPORTNAME>All Masters</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>" +
         escape(company) + "</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC><REQUESTDATA><TALLYMESSAGE><" + tag +
         " NAME=\"" + escape(name) + "\" ACTION=\"" + action + "\"><NAME>" + escape(name) + "</NAME>" + inner + "</" +
         tag + "></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
}

void FakeTallyMasterBook::apply(const TallyEnvelope& envelope, const FakeAnswer& answer) {
  if (!accepted(answer)) return;
  pugi::xml_document doc;
  if (!doc.load_string(envelope.raw.c_str())) return;
  // The company the Import names, else the one Tally has open.
  std::string company = envelope.current_companies.empty() ? std::string() : envelope.current_companies.front();
  if (company.empty()) {
    // Asked before mu_ is taken, so the book's lock is not held while calling into the fake.
    const auto open = tally_.companies();
    if (!open.empty()) company = open.front().name;
  }
  bool changed = false;
  std::lock_guard lock(mu_);
  for (const pugi::xpath_node& message : doc.select_nodes("//TALLYMESSAGE")) {
    for (const pugi::xml_node& node : message.node().children()) {
      const std::string tag = upper(node.name());
      if (!is_master_tag(tag)) continue;
      std::string name = trimmed(node.attribute("NAME").value());
      if (name.empty()) name = trimmed(node.child_value("NAME"));
      if (name.empty()) continue;
      const std::string action = upper(trimmed(node.attribute("ACTION").value()));
      // The key is company, type and exact name: the same ledger name in two companies is two
      // masters, and a difference in case makes another one.
      auto it = std::find_if(masters_.begin(), masters_.end(), [&](const BookMaster& m) {
        return m.company == company && m.type == tag && m.name == name;
      });
      if (action == "DELETE") {
        if (it != masters_.end()) masters_.erase(it);
        changed = true;
        continue;
      }
      if (it == masters_.end()) {
        if (action == "ALTER") continue;  // Tally alters only what it holds
        BookMaster m;
        m.company = company;
        m.type = tag;
        m.name = name;
        m.master_id = ++next_id_;
        m.guid = "guid-master-" + std::to_string(m.master_id);
        masters_.push_back(std::move(m));
        // push_back may move the vector's storage, which invalidates the old iterator, so it is
        // set again to the new last element.
        it = masters_.end() - 1;
      }
      // Fields are merged into what is there: those the Import leaves out keep their values, for
      // Create on an existing master as for Alter. NAME is skipped because it is the key.
      for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element || std::string(child.name()) == "NAME") continue;
        if (child.first_child().type() == pugi::node_element) continue;  // nested lists are not kept
        it->fields[child.name()] = trimmed(child.text().get());
      }
      // Drawn from the same counter as the master ids, so a later change gets a higher number: the
      // first master created in a fresh book has master id 1001 and alter id 1002, and altering it
      // next gives 1003.
      it->alter_id = ++next_id_;
      changed = true;
    }
  }
  // Counts Imports, not masters: a message with three ledgers adds 1.
  if (changed) ++applied_;
}

FakeAnswer FakeTallyMasterBook::readback(const TallyEnvelope& envelope) {
  pugi::xml_document doc;
  doc.load_string(envelope.raw.c_str());
  const std::string type = upper(trimmed(doc.select_node("//COLLECTION/TYPE") ? doc.select_node("//COLLECTION/TYPE").node().text().get() : ""));
  const auto name = filtered_name(envelope.raw);
  const std::string company = envelope.current_companies.empty() ? std::string() : envelope.current_companies.front();
  std::string inner;
  // A request without a readable name in its formula gets an empty collection, not an error.
  if (name) {
    std::lock_guard lock(mu_);
    for (const auto& m : masters_) {
      if (m.company != company || m.type != type || m.name != *name) continue;
      inner += node_xml(m);
      // Counted down per master found, so a read that finds nothing leaves the duplicate for a
      // later one.
      if (duplicates_ > 0) {
        --duplicates_;
        inner += node_xml(m);
      }
    }
  }
  return FakeAnswer{200, "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY>" +
                             FakeTally::cmpinfo_header() + "<DATA><COLLECTION>" + inner +
                             "</COLLECTION></DATA></BODY></ENVELOPE>"};
}

}  // namespace tally_agent::testing
