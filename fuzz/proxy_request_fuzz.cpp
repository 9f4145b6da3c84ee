// Another program's request body as the loopback proxy classifies it before anything reaches
// Tally: its name for the logs, whether it writes, the companies it names and whether they are
// open, and whether it is a dated report. The input's first line is the list of open companies
// ("|" between names), the rest the body. Properties: the name is "?" or 1 to 80 characters
// with no control character, and it is the name a plain reading of the rule gives; a body
// naming only open companies is never refused for one. Once per process the worst shapes of a
// body (128 KiB of open tags sharing one close tag, and the like) must each be classified
// within a second, where a linear scan takes milliseconds and one that grows with the square of
// the body takes many seconds: a body can be 32 MiB, and such a scan would hold every other
// program's request.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/governance/period_guard.hpp"
#include "tally_agent/tally/proxy/foreign_policy.hpp"

namespace {

using tally_agent::request_name;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::size_t find_icase(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The rule read plainly, one search per open tag: the first `tag` element (attributes allowed
// or not) whose trimmed text has 1 to 80 characters, control characters shown as "?".
std::optional<std::string> plain_named_text(std::string_view xml, std::string_view tag, bool attributes) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  for (std::size_t from = 0;;) {
    const std::size_t at = find_icase(xml, open, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t after = at + open.size();
    from = after;
    if (after >= xml.size()) return std::nullopt;
    if (xml[after] != '>') {
      if (!attributes || !blank(xml[after])) continue;
      after = xml.find('>', after);
      if (after == std::string_view::npos) return std::nullopt;
      if (xml[after - 1] == '/') continue;
    }
    const std::size_t content = after + 1;
    std::size_t end = content;
    for (;; end += close.size()) {
      end = find_icase(xml, close, end);
      if (end == std::string_view::npos) return std::nullopt;
      std::size_t k = end + close.size();
      while (k < xml.size() && blank(xml[k])) ++k;
      if (k < xml.size() && xml[k] == '>') break;
    }
    std::string text = tally_agent::trim_text(xml.substr(content, end - content));
    const std::size_t length = tally_agent::utf8_char_count(text);
    if (length < 1 || length > 80) continue;
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
  }
}

std::string plain_request_name(std::string_view xml) {
  if (auto id = plain_named_text(xml, "id", true)) return *id;
  if (auto report = plain_named_text(xml, "reportname", false)) return *report;
  return "?";
}

// Every classification the proxy makes of a body before the pacer.
void classify(std::string_view body, const std::vector<nlohmann::json>& open) {
  (void)request_name(body);
  (void)tally_agent::is_write(body);
  (void)tally_agent::company_not_open(body, open);
  (void)tally_agent::dated_report(body);
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

void check_worst_shapes() {
  constexpr std::size_t kBytes = 128u << 10;
  constexpr double kBoundS = 1.0;
  const std::vector<nlohmann::json> open = {nlohmann::json{{"name", "Shree Traders"}}};
  const std::vector<std::pair<const char*, std::string>> shapes = {
      {"open ID tags, one close", repeated("<ID>", kBytes) + "</ID>"},
      {"open ID tags with attributes, one '>'", repeated("<ID a", kBytes) + "></ID>"},
      {"open ID tags over blanks, one close", repeated("<ID>    ", kBytes) + "</ID>"},
      {"open ID tags, no close", repeated("<ID>", kBytes)},
      {"open report names, one close", repeated("<REPORTNAME>", kBytes) + "</REPORTNAME>"},
      {"close tags that never end", "<ID>" + repeated("</ID x", kBytes)},
      {"long names, one close", repeated("<ID>" + std::string(90, 'n'), kBytes) + "</ID>"},
      {"open company tags, one close", repeated("<SVCURRENTCOMPANY>", kBytes) + "</SVCURRENTCOMPANY>"},
      {"open tally requests", repeated("<TALLYREQUEST>", kBytes) + "</TALLYREQUEST>"},
      {"open static variables", repeated("<STATICVARIABLES><SVFROMDATE>", kBytes)},
  };
  for (const auto& [what, body] : shapes) {
    const auto started = std::chrono::steady_clock::now();
    classify(body, open);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fuzz::check(took < kBoundS, "a body of the worst shape is classified within a second",
                std::string(what) + ": " + std::to_string(took) + " s");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool timed = (fuzz::quiet_logs(), check_worst_shapes(), true);
  (void)timed;
  fuzz::Input input(data, size);
  std::vector<nlohmann::json> open;
  const std::string_view names = input.line();
  for (std::size_t at = 0; at <= names.size();) {
    const std::size_t bar = std::min(names.find('|', at), names.size());
    open.push_back(nlohmann::json{{"name", std::string(names.substr(at, bar - at))}});
    at = bar + 1;
  }
  const std::string_view body = input.rest();

  const std::string name = request_name(body);
  fuzz::check(name == "?" || (tally_agent::utf8_char_count(name) >= 1 && tally_agent::utf8_char_count(name) <= 80),
              "a request name is ? or 1 to 80 characters", name);
  for (const char c : name) {
    fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a request name holds no control character", name);
  }
  fuzz::check(name == plain_request_name(body), "the request name is the rule's", name + " | " + plain_request_name(body));

  classify(body, open);
  // Every company the body names is open: none is refused for the company.
  std::vector<nlohmann::json> named;
  for (const auto& company : tally_agent::target_companies(body)) named.push_back(nlohmann::json{{"name", company}});
  if (!named.empty()) {
    fuzz::check(!tally_agent::company_not_open(body, named), "a body naming only open companies is not refused");
  }
  fuzz::check(!tally_agent::company_not_open(body, {}), "unknown open companies refuse no body");
  return 0;
}
