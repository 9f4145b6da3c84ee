// Cleaning of event texts: credentials, tax ids, long numbers and XML never reach the file.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>

#include <re2/re2.h>

#include "tally_agent/common/digest.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/event_log_internal.hpp"
#include "tally_agent/foundation/secret_redaction.hpp"

namespace tally_agent::event_log {
namespace {

using nlohmann::ordered_json;

// A GSTIN contains a PAN: in 27ABCDE1234F1Z5 the characters ABCDE1234F match the second pattern
// too. The xml pattern needs a space or '>' after the name, so </body> matches and <BODYTEXT> does
// not.
struct Patterns {
  RE2 gstin{"[0-9]{2}[A-Z]{5}[0-9]{4}[A-Z][0-9A-Z]{3}"};
  RE2 pan{"[A-Z]{5}[0-9]{4}[A-Z]"};
  RE2 long_number{"[0-9]{9,}"};
  RE2 xml{"(?i)<[/]?(ENVELOPE|VOUCHER|TALLYMESSAGE|BODY|HEADER)[ >]"};
};

const Patterns& patterns() {
  // Compiled on first use and then shared; matching on a const RE2 is thread-safe.
  static const Patterns p;
  return p;
}

// Entries must be lower case, because scrub looks up the lowered key. The whole key has to match:
// "Token" is found, "token_count" is not.
const std::set<std::string, std::less<>>& secret_keys() {
  static const std::set<std::string, std::less<>> keys = {
      "pwd",         "auth",          "token",         "apikey",        "passwd",        "secret",
      "api_key",     "password",      "firm_token",    "agent_token",   "private_key",   "signing_key",
      "access_token", "authorization", "refresh_token", "session_token", "connector_token"};
  return keys;
}

// Keys whose values are left out for their size or content, matched in the same way as the secret
// keys.
const std::set<std::string, std::less<>>& bulk_keys() {
  static const std::set<std::string, std::less<>> keys = {
      "xml",         "ocr_text",    "raw_text",    "bill_text",    "full_text",     "footer_text",
      "payload_xml", "request_xml", "voucher_xml", "response_xml", "extracted_text"};
  return keys;
}

// Replaces every match by what `fn` makes of it (given the whole match and its first group).
std::string replace_each(std::string_view text, const RE2& re,
                         const std::function<std::string(std::string_view whole, std::string_view group)>& fn) {
  std::string out;
  const int groups = re.NumberOfCapturingGroups();
  std::array<re2::StringPiece, 2> m;
  std::size_t pos = 0;
  const re2::StringPiece input(text.data(), text.size());
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), groups >= 1 ? 2 : 1)) {
    // The match points into `text`, so the pointer difference is its offset.
    const auto start = static_cast<std::size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    const std::string_view whole(m[0].data(), m[0].size());
    const std::string_view group = groups >= 1 && m[1].data() ? std::string_view(m[1].data(), m[1].size())
                                                              : std::string_view();
    out += fn(whole, group);
    // Continues behind the match in the input, so what `fn` returned is not searched again in this
    // pass.
    pos = start + m[0].size();
    if (m[0].empty()) {  // no pattern here matches empty, but never loop on one
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string lowered(std::string_view key) {
  std::string out(key);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) { return secret_redaction::redact(text); }

std::string tail4(std::string_view text) {
  // Counts characters, not bytes, so a multi-byte character is neither split nor given several
  // stars. 27ABCDE1234F1Z5 has 15 characters and becomes 11 stars and F1Z5.
  const auto chars = text_detail::split_chars(text);
  if (chars.size() <= 4) return std::string(chars.size(), '*');
  std::string out(chars.size() - 4, '*');
  for (std::size_t i = chars.size() - 4; i < chars.size(); ++i) out += chars[i];
  return out;
}

std::string scrub_text(std::string_view raw) {
  // Done first so that the later steps, the cut included, work on whole characters.
  const std::string text = text_detail::valid_utf8(raw);
  const auto& p = patterns();
  std::string out = redact_secrets(text);
  // GSTIN must go before PAN. The other way round, 27ABCDE1234F1Z5 would become
  // 27<pan:******234F>1Z5 and no longer match as a GSTIN.
  out = replace_each(out, p.gstin, [](std::string_view m, std::string_view) { return "<gstin:" + tail4(m) + ">"; });
  out = replace_each(out, p.pan, [](std::string_view m, std::string_view) { return "<pan:" + tail4(m) + ">"; });
  // Earlier masks keep at most four characters in a row, too few for this pattern's nine digits.
  // 123456789 becomes <num:*****6789>.
  out = replace_each(out, p.long_number,
                     [](std::string_view m, std::string_view) { return "<num:" + tail4(m) + ">"; });
  // Tested before the cut, so a tag beyond the length limit still replaces the whole text.
  if (RE2::PartialMatch(out, p.xml)) return "<xml-redacted>";
  const auto chars = text_detail::split_chars(out);
  if (chars.size() > kMaxString) {
    std::string cut;
    for (std::size_t i = 0; i < kMaxString; ++i) cut += chars[i];
    // The number is the length before masking, not that of the masked text. A plain text of 2500
    // characters keeps 2000 and ends in "...<truncated 2500 chars>", so the result is longer than
    // kMaxString by this note.
    cut += "...<truncated " + std::to_string(text_detail::split_chars(text).size()) + " chars>";
    return cut;
  }
  return out;
}

ordered_json scrub(const ordered_json& value, int depth) {
  // The top value has depth 0 and each object or array adds one, so values at depth 12 are kept
  // and anything at depth 13, plain numbers too, is replaced. This also bounds the recursion.
  if (depth > kMaxDepth) return "<depth-limit>";
  if (value.is_string()) return scrub_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, item] : value.items()) {
      const std::string k = lowered(key);
      // The key decides before the value is looked at, so a whole object or array under such a key
      // is dropped unvisited. The key itself is written with its original spelling.
      if (secret_keys().count(k)) {
        out[key] = "<redacted>";
      } else if (bulk_keys().count(k)) {
        out[key] = "<omitted>";
      } else {
        out[key] = scrub(item, depth + 1);
      }
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(scrub(item, depth + 1));
    return out;
  }
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    // JSON cannot hold it: written as its text.
    const double d = value.get<double>();
    return std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf");
  }
  return value;
}

std::string short_hash(std::string_view text) {
  if (text.empty()) return "";
  // Sixteen hex digits are the first 64 bits of the digest. Equal texts give equal hashes, so
  // records can be matched without holding the id itself.
  return "sha256:" + sha256_hex(text).substr(0, 16);
}

}  // namespace tally_agent::event_log
