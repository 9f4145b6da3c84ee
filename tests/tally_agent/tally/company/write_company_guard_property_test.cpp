// Randomised check of the write-company guard's reading of a request against an XML parser's:
// over many generated envelopes full of comments (the "<!-->" and "<!--->" openers too), CDATA
// sections, processing instructions, document types and nesting, the companies the guard sees
// are exactly the companies the parser sees, and a company the guard places lands where the
// parser finds it as the only one. Fixed seed, so a failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"

namespace tally_agent {
namespace {

class EnvelopeMaker {
 public:
  explicit EnvelopeMaker(std::uint32_t seed) : random_(seed) {}

  std::string envelope() {
    std::string out;
    if (chance(4)) out += doctype();
    out += top_noise();
    out += "<ENVELOPE>" + noise() + header() + noise() + body() + noise() + "</ENVELOPE>" + top_noise();
    return out;
  }

 private:
  bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(random_) == 0; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <std::size_t N>
  std::string one_of(const char* const (&items)[N]) {
    return items[pick(static_cast<int>(N))];
  }

  // Text that looks like the markup that matters, for the inside of comments, CDATA sections
  // and instructions: fake companies, fake descriptions, openers and closers of the others.
  std::string lure(std::string_view forbidden) {
    static constexpr const char* kLures[] = {
        "<SVCURRENTCOMPANY>Hidden Co</SVCURRENTCOMPANY>", "<SVCURRENTCOMPANY>", "</SVCURRENTCOMPANY>",
        "<STATICVARIABLES>", "</STATICVARIABLES>", "<DESC>", "</DESC>", "<DATA>", "<REQUESTDESC>", "</REQUESTDESC>",
        "<!--", "-->", "<!-->", "<!--->", "<![CDATA[", "]]>", "<?wexel", "?>", ">", "-", "->", " ", "x", "&amp;",
        "<!DOCTYPE", "]", "[", "\"", "'", "\n"};
    std::string out;
    const int pieces = pick(6);
    for (int i = 0; i < pieces; ++i) {
      const std::string piece = one_of(kLures);
      // A piece must not end the construct early; "-" and ">" pairs that would form the
      // terminator are fine only where the parser and the guard both take the first one.
      std::string candidate = out + piece;
      if (candidate.find(forbidden) == std::string::npos) out = std::move(candidate);
    }
    return out;
  }

  std::string comment() {
    switch (pick(4)) {
      case 0: return "<!-->" + lure("-->") + "-->";
      case 1: return "<!--->" + lure("-->") + "-->";
      default: return "<!--" + lure("-->") + "-->";
    }
  }
  std::string cdata() { return "<![CDATA[" + lure("]]>") + "]]>"; }
  std::string instruction() { return "<?wexel " + lure("?>") + "?>"; }
  std::string doctype() {
    static constexpr const char* kTypes[] = {
        "<!DOCTYPE ENVELOPE>",
        "<!DOCTYPE ENVELOPE [<!ENTITY note \"a > b\"><!-- <SVCURRENTCOMPANY>Doc Co</SVCURRENTCOMPANY> -->]>",
        "<!DOCTYPE ENVELOPE [<!ELEMENT ENVELOPE ANY><?wexel <STATICVARIABLES> ?>]>"};
    return one_of(kTypes);
  }

  // Between the prolog's and the root's siblings only blanks, comments and instructions.
  std::string top_noise() {
    std::string out;
    for (int n = pick(3); n > 0; --n) {
      switch (pick(3)) {
        case 0: out += comment(); break;
        case 1: out += instruction(); break;
        default: out += "\n  "; break;
      }
    }
    return out;
  }

  std::string noise() {
    // Attribute values may hold "<" and whole fake tags; a parser takes them as text.
    static constexpr const char* kNotes[] = {
        "<NOTE KIND=\"a > b --> c\">", "<NOTE KIND=\"<SVCURRENTCOMPANY>Attr Co</SVCURRENTCOMPANY>\">",
        "<NOTE KIND='<STATICVARIABLES>' OTHER=\"<!--\">", "<NOTE KIND=\"<DESC>\" OTHER='<DATA>'>"};
    std::string out;
    for (int n = pick(3); n > 0; --n) {
      switch (pick(5)) {
        case 0: out += comment(); break;
        case 1: out += cdata(); break;
        case 2: out += instruction(); break;
        case 3: out += one_of(kNotes) + comment() + "</NOTE>"; break;
        default: out += "\r\n "; break;
      }
    }
    return out;
  }

  std::string company_text() {
    static constexpr const char* kWords[] = {"Shree", "Traders", "A", " ", "&amp;", "&lt;B&gt;", "&#65;", "&#x42;",
                                             "&#233;", "Co.", "\n", "\t"};
    std::string out;
    for (int n = pick(6); n > 0; --n) {
      switch (pick(6)) {
        case 0: out += comment(); break;
        case 1: out += "<![CDATA[" + std::string(chance(2) ? "R & D" : "<SVCURRENTCOMPANY>In Data") + "]]>"; break;
        default: out += one_of(kWords); break;
      }
    }
    return out;
  }

  std::string company() {
    static constexpr const char* kNames[] = {"SVCURRENTCOMPANY", "SVCURRENTCOMPANY", "SVCURRENTCOMPANY",
                                             "svCurrentCompany"};
    const std::string name = one_of(kNames);
    if (chance(8)) return "<" + name + "/>";
    const std::string attributes = chance(3) ? " TYPE=\"String\"" : "";
    std::string element = "<" + name + attributes + ">" + company_text() + "</" + name + ">";
    if (chance(5)) element = "<WRAP>" + noise() + element + "</WRAP>";
    return element;
  }

  std::string statics() {
    if (chance(6)) return "<STATICVARIABLES/>";
    static constexpr const char* kOpeners[] = {"<STATICVARIABLES>", "<STATICVARIABLES>", "<STATICVARIABLES NOTE=\"-->\">",
                                               "<STATICVARIABLES NOTE=\"<SVCURRENTCOMPANY>Attr Co</SVCURRENTCOMPANY>\">"};
    std::string out = one_of(kOpeners);
    for (int n = pick(4); n > 0; --n) {
      switch (pick(4)) {
        case 0: out += company(); break;
        case 1: out += "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"; break;
        default: out += noise(); break;
      }
    }
    return out + "</STATICVARIABLES>";
  }

  std::string header() {
    static constexpr const char* kRequests[] = {"Import", "Import Data", "Export", " export ", "Execute"};
    std::string request = one_of(kRequests);
    if (chance(6)) request = "<![CDATA[" + request + "]]>";
    else if (chance(6)) request = comment() + request;
    return "<HEADER>" + noise() + "<VERSION>1</VERSION><TALLYREQUEST>" + request + "</TALLYREQUEST>" + noise() +
           "</HEADER>";
  }

  std::string data() {
    std::string message = "<TALLYMESSAGE>" + noise() + (chance(5) ? company() : "") +
                          "<VOUCHER><NARRATION>" + noise() + "</NARRATION></VOUCHER></TALLYMESSAGE>";
    return "<DATA>" + noise() + message + noise() + "</DATA>";
  }

  std::string body() {
    static constexpr const char* kDescs[] = {"<DESC>", "<DESC>", "<DESC NOTE=\"<STATICVARIABLES>\">"};
    if (chance(3)) {
      std::string desc = "<REQUESTDESC>" + noise() + "<REPORTNAME>Vouchers</REPORTNAME>" + noise() +
                         (chance(2) ? statics() : "") + noise() + "</REQUESTDESC>";
      return "<BODY><IMPORTDATA>" + noise() + desc + noise() + "<REQUESTDATA>" + noise() +
             "<TALLYMESSAGE><VOUCHER/></TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY>";
    }
    std::string out = "<BODY>" + noise();
    if (!chance(4)) {
      out += chance(8) ? std::string("<DESC/>") : one_of(kDescs) + noise() + (chance(4) ? "" : statics()) + noise() +
                                                     (chance(6) ? company() : "") + "</DESC>";
    }
    out += noise();
    if (!chance(8)) out += data();
    return out + noise() + "</BODY>";
  }

  std::mt19937 random_;
};

constexpr unsigned kParse = pugi::parse_default | pugi::parse_ws_pcdata;

bool same_name(const char* name, std::string_view wanted) {
  const std::string_view own(name);
  if (own.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    const auto a = static_cast<unsigned char>(own[i]);
    const auto b = static_cast<unsigned char>(wanted[i]);
    if (std::toupper(a) != std::toupper(b)) return false;
  }
  return true;
}

// The text an XML parser gives an element: its character data and CDATA, comments and
// instructions left out. Parsed with white-space-only text kept, as XML keeps it.
std::string parsed_text(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node child : element.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return trim_text(text);
}

std::vector<pugi::xml_node> elements_named(const pugi::xml_document& doc, std::string_view name) {
  std::vector<pugi::xml_node> found;
  walk_elements(doc.document_element(), [&](const pugi::xml_node& node) {
    if (same_name(node.name(), name)) found.push_back(node);
    return false;
  });
  return found;
}

std::vector<std::string> parsed_companies(const pugi::xml_document& doc) {
  std::vector<std::string> names;
  for (const auto& element : elements_named(doc, "SVCURRENTCOMPANY")) {
    std::string name = parsed_text(element);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

TEST(WriteCompanyGuardProperty, GuardSeesTheCompaniesAnXmlParserSees) {
  EnvelopeMaker maker(20250612);
  constexpr int kCases = 20000;
  int placed_count = 0, named_count = 0, refused_placements = 0;
  for (int i = 0; i < kCases; ++i) {
    const std::string request = maker.envelope();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(request.data(), request.size(), kParse)) << request;

    const std::vector<std::string> parsed = parsed_companies(doc);
    ASSERT_EQ(target_companies(request), parsed) << request;
    if (!parsed.empty()) ++named_count;

    // A request the guard lets pass as a read is one the parser sees as nothing but Export.
    bool parser_sees_import = false, parser_sees_only_export = true;
    for (const auto& element : elements_named(doc, "TALLYREQUEST")) {
      std::string value = parsed_text(element);
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value.rfind("import", 0) == 0) parser_sees_import = true;
      if (value != "export") parser_sees_only_export = false;
    }
    if (parser_sees_import) {
      EXPECT_TRUE(is_write(request)) << request;
    }
    if (classify_request(request) == RequestKind::READ) {
      EXPECT_TRUE(parser_sees_only_export) << request;
    }

    if (!parsed.empty()) continue;
    const TargetPlacement placement = with_target_company(request, "Expected & Co");
    if (!placement.request) {
      ++refused_placements;
      continue;
    }
    ++placed_count;
    pugi::xml_document after;
    ASSERT_TRUE(after.load_buffer(placement.request->data(), placement.request->size(), kParse))
        << *placement.request;
    ASSERT_EQ(parsed_companies(after), std::vector<std::string>{"Expected & Co"}) << *placement.request;
    const pugi::xml_node placed = elements_named(after, "SVCURRENTCOMPANY").front();
    EXPECT_TRUE(same_name(placed.parent().name(), "STATICVARIABLES")) << *placement.request;
    const pugi::xml_node description = placed.parent().parent();
    EXPECT_TRUE(same_name(description.name(), "DESC") || same_name(description.name(), "REQUESTDESC"))
        << *placement.request;
    EXPECT_EQ(target_companies(*placement.request), std::vector<std::string>{"Expected & Co"});
  }
  // The generator reaches every branch often enough to mean something.
  EXPECT_GT(named_count, kCases / 10);
  EXPECT_GT(placed_count, kCases / 10);
  EXPECT_GT(refused_placements, 0);
}

}  // namespace
}  // namespace tally_agent
