// The write-company guard over any request. Where the request is XML, the companies the guard
// sees are the companies pugixml sees (SVCURRENTCOMPANY elements, any case, their text and
// CDATA decoded and trimmed); a request the guard calls a read has only Export in every
// TALLYREQUEST pugixml sees; and a company the guard places becomes exactly one more company
// that both see. The first byte picks the company to place.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "fuzz_input.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"

namespace {

constexpr std::string_view kCompanies[] = {"Expected Co", "Sharma & Sons", "<Other> \"Co\"", "  Padded Co  ",
                                           "\xE0\xA4\xB6\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x80 Traders"};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

// The part of XML where pugixml and a stricter reader could differ: a reference that is not
// one of XML's five entities or a character XML allows. Such a request is not XML.
bool references_are_xml(std::string_view text) {
  for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
    const std::size_t semi = text.find(';', amp);
    if (semi == std::string_view::npos) return false;
    const std::string_view body = text.substr(amp + 1, semi - amp - 1);
    if (body == "amp" || body == "lt" || body == "gt" || body == "quot" || body == "apos") continue;
    if (body.size() < 2 || body[0] != '#') return false;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 6) return false;
    std::uint32_t value = 0;
    for (const char c : digits) {
      const bool dec = c >= '0' && c <= '9';
      const bool hx = hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
      if (!dec && !hx) return false;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(dec ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    const bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                         (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
    if (!allowed) return false;
  }
  return true;
}

struct XmlView {
  bool comparable = true;  // every SVCURRENTCOMPANY holds only text, no attribute holds "<"
  std::vector<std::string> companies;
  std::vector<std::string> requests;  // TALLYREQUEST texts, trimmed and upper-cased
};

// What pugixml sees in a request it parses, or nothing when it is not XML.
std::optional<XmlView> xml_view(std::string_view request) {
  if (!references_are_xml(request)) return std::nullopt;
  pugi::xml_document doc;
  if (!fuzz::load_strict_xml(request, doc)) return std::nullopt;
  XmlView view;
  tally_agent::walk_elements(doc, [&](const pugi::xml_node& node) {
    for (const auto& attribute : node.attributes()) {
      if (std::string_view(attribute.value()).find('<') != std::string_view::npos) view.comparable = false;
    }
    const std::string name = upper(node.name());
    if (name != "SVCURRENTCOMPANY" && name != "TALLYREQUEST") return false;
    std::string text;
    for (const auto& child : node.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        text += child.value();
      } else if (child.type() != pugi::node_comment) {
        view.comparable = false;
      }
    }
    text = tally_agent::trim_text(text);
    if (name == "TALLYREQUEST") {
      view.requests.push_back(upper(text));
    } else if (!text.empty()) {
      view.companies.push_back(text);
    }
    return false;
  });
  return view;
}

// XML reads every line end as a line feed; a name the guard keeps with CR matches no company.
std::vector<std::string> with_xml_line_ends(std::vector<std::string> names) {
  for (auto& name : names) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] != '\r') {
        out += name[i];
      } else if (i + 1 >= name.size() || name[i + 1] != '\n') {
        out += '\n';
      }
    }
    name = std::move(out);
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += "[" + name + "]";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string_view company = kCompanies[input.byte() % std::size(kCompanies)];
  const std::string_view request = input.rest();

  const tally_agent::RequestKind kind = tally_agent::classify_request(request);
  fuzz::check(tally_agent::is_write(request) == (kind == tally_agent::RequestKind::WRITE ||
                                                 kind == tally_agent::RequestKind::UNKNOWN),
              "writes are WRITE and UNKNOWN");
  const std::vector<std::string> seen = with_xml_line_ends(tally_agent::target_companies(request));
  const auto placed = tally_agent::with_target_company(request, company);
  fuzz::check(placed.request.has_value() != !placed.error.empty(), "a placement answers a request or its error");

  const auto view = xml_view(request);
  if (!view) return 0;
  if (kind == tally_agent::RequestKind::READ) {
    fuzz::check(!view->requests.empty(), "a read names its request kind");
    for (const auto& text : view->requests) fuzz::check(text == "EXPORT", "a read only exports", text);
  }
  if (!view->comparable) return 0;
  fuzz::check(seen == view->companies, "the guard sees the companies pugixml sees",
              "guard " + joined(seen) + " pugixml " + joined(view->companies));
  if (!placed.request) return 0;

  const auto after = xml_view(*placed.request);
  fuzz::check(after.has_value(), "placing a company keeps the request XML", *placed.request);
  std::vector<std::string> expected = view->companies;
  expected.push_back(tally_agent::trim_text(company));
  std::vector<std::string> got = after->companies;
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  fuzz::check(got == expected, "the placed company is one more company pugixml sees",
              "expected " + joined(expected) + " got " + joined(got));
  const std::vector<std::string> guard_after = with_xml_line_ends(tally_agent::target_companies(*placed.request));
  fuzz::check(after->comparable && guard_after == after->companies, "the guard sees the placed company as pugixml does",
              "guard " + joined(guard_after) + " pugixml " + joined(after->companies));
  return 0;
}
