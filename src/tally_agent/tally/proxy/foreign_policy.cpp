/*
 * Decides from a request's text, its target URL and its Host or Origin value whether another
 * program's request may go on, and words the refusal when it may not. The XML half scans the raw
 * body for tags without a parser: request_name takes a label from it, and refusal asks the
 * pressure meter first and then compares the companies named with those open. The URL half cuts
 * scheme, path and user part away and hands what remains to split_authority, so the port, loopback
 * and origin checks read hosts and ports alike. Nothing is kept between calls.
 */
#include "tally_agent/tally/proxy/foreign_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <unicode/unistr.h>
#include <unicode/uchar.h>

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"
#include "tally_agent/tally/governance/tally_pressure.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.TallyGatekeeper"); }

// Changes A to Z only, whatever the locale, so bytes of multi-byte UTF-8 characters pass through
// untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Position of `needle` (lower-case ASCII) in `hay` from `from`, letter case ignored.
std::size_t find_icase(std::string_view hay, std::string_view needle, std::size_t from) {
  // The size check also covers a body shorter than the tag; an empty needle counts as not found,
  // so needle[0] below can be read.
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (lower(hay[i]) != needle[0]) continue;
    std::size_t k = 1;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Replaces bytes one for one, so the length stays the same and UTF-8 characters stay whole. The
// cast matters where char is signed: a byte from 0x80 up would be negative there and pass for a
// control character.
std::string without_controls(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// The first close tag `close` (then blanks, then ">") at or after a position. Positions are
// asked in rising order, so a search that found a close tag serves every later question up to
// it, and the body is searched once however many open tags share that close tag.
class CloseTagFinder {
 public:
  // Keeps views only, so the body and the close tag text must outlive the finder; first_named_text
  // holds both in its own scope.
  CloseTagFinder(std::string_view xml, std::string_view close) : xml_(xml), close_(close) {}

  std::size_t at_or_after(std::size_t from) {
    // An earlier answer still holds while the question lies at or before it; a search that found
    // nothing holds for every later position too. This is only right because positions never go
    // back.
    if (searched_ && (found_ == std::string_view::npos || from <= found_)) return found_;
    searched_ = true;
    std::size_t end = from;
    while (true) {
      end = find_icase(xml_, close_, end);
      if (end == std::string_view::npos) break;
      std::size_t k = end + close_.size();
      while (k < xml_.size() && is_blank(xml_[k])) ++k;
      if (k < xml_.size() && xml_[k] == '>') break;
      // The name went on, as "</IDX>" does for "</id", so the search resumes behind this match.
      end += close_.size();
    }
    found_ = end;
    return found_;
  }

 private:
  std::string_view xml_;
  std::string_view close_;
  bool searched_ = false;
  std::size_t found_ = std::string_view::npos;
};

// The first element `tag` whose trimmed text has 1 to 80 characters. Open tags that share one
// close tag hold nested tails of the same text: its trimmed end and its character count are
// worked out once and then only shortened from the front, so the whole scan stays linear in
// the body (a body of "<ID>" a million times and one "</ID>" costs one pass).
std::optional<std::string> first_named_text(std::string_view xml, std::string_view tag, bool attributes) {
  // The tag must come in lower case, because find_icase lowers the body's letters but not the
  // needle's. The ">" is left off so that attributes can follow the name.
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  CloseTagFinder closes(xml, close);
  std::size_t gt = std::string_view::npos;  // the '>' that ended the last open tag with attributes
  // The text before the close tag `span_close`: its trimmed end, and the characters from
  // `span_from` to that end.
  std::size_t span_close = std::string_view::npos;
  std::size_t span_end = 0;
  std::size_t span_from = 0;
  std::size_t span_chars = 0;
  std::size_t last_content = std::string_view::npos;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = find_icase(xml, open, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t after = at + open.size();
    from = after;
    if (after >= xml.size()) return std::nullopt;
    // A character other than ">" here means attributes, or a longer name such as "<IDLIST>"; only
    // a blank after the name counts as attributes, and only where the caller allows them.
    if (xml[after] != '>') {
      if (!attributes || !is_blank(xml[after])) continue;
      // The last ">" is used again while it still lies ahead, so many open tags before one ">" do
      // not each search the body for it.
      if (gt == std::string_view::npos || gt < after) gt = xml.find('>', after);
      if (gt == std::string_view::npos) return std::nullopt;
      after = gt;
      if (xml[after - 1] == '/') continue;  // self-closing: no text
    }
    const std::size_t content = after + 1;
    // Two open tags run into the same ">" when the first was never closed, as in "<ID a <ID b>";
    // their text would be identical.
    if (content == last_content) continue;  // the same text as the open tag before: passed over
    last_content = content;
    const std::size_t end = closes.at_or_after(content);
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t begin = 0;
    // A new close tag: trim and count its text in full once. Later open tags with the same close
    // tag take the other branch.
    if (end != span_close) {
      const std::string_view text = trim_view(xml.substr(content, end - content));
      begin = static_cast<std::size_t>(text.data() - xml.data());
      span_close = end;
      span_end = begin + text.size();
      span_from = begin;
      span_chars = utf8_char_count(text);
    } else {
      if (content >= span_end) continue;  // only blanks before the close tag
      begin = static_cast<std::size_t>(trim_view(xml.substr(content, span_end - content)).data() - xml.data());
      // Only the characters skipped at the front are taken off the count. With 30 "<ID>" in a row,
      // then "abc" and one "</ID>", the first text has 29 * 4 + 3 = 119 characters, and each
      // further tag takes off 4; the eleventh leaves 79, which fits the limit and is returned.
      span_chars -= utf8_char_count(xml.substr(span_from, begin - span_from));
      span_from = begin;
    }
    if (span_chars >= 1 && span_chars <= 80) return without_controls(xml.substr(begin, span_end - begin));
  }
}

bool loopback_v4(const std::string& text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

// Only ::1 itself counts, in any spelling inet_pton reads; an IPv4 loopback address mapped into
// IPv6 does not.
bool loopback_v6(const std::string& text) {
  in6_addr addr{};
  if (::inet_pton(AF_INET6, text.c_str(), &addr) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&addr);
}

// At most five digits, so a later std::stoll cannot overflow. "99999" still passes: the range is
// the caller's to check. Empty text fails, which turns away "host:" with nothing after the colon.
bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The port stays text, so "no port" and a port given are told apart, and origin_of can put it back
// as it was written.
struct Authority {
  std::string host;  // lower-cased; IPv6 in brackets
  std::optional<std::string> port;
};

// host[:port] with an IPv6 host in brackets; false for anything else.
bool split_authority(std::string_view text, Authority& out) {
  out = Authority{};
  if (!text.empty() && text.front() == '[') {
    // The colons inside an IPv6 address must not be taken for the port's colon, so the host ends
    // at the bracket: "[::1]:9000" gives "[::1]" and "9000".
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    out.host = ascii_lower(text.substr(0, close + 1));
    text.remove_prefix(close + 1);
    if (text.empty()) return true;
    if (text.front() != ':') return false;
    out.port = std::string(text.substr(1));
  } else {
    // Without a colon rfind gives npos, and substr(0, npos) then takes the whole text as the host.
    const std::size_t colon = text.rfind(':');
    out.host = ascii_lower(text.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(text.substr(colon + 1));
  }
  // Callers read the host's first character without a check, so an empty host must fail here.
  if (out.host.empty()) return false;
  return !out.port || all_digits(*out.port);
}

}  // namespace

// ID is tried through the whole body before REPORTNAME, so an ID near the end wins over a
// REPORTNAME at the start.
std::string request_name(std::string_view xml) {
  if (auto id = first_named_text(xml, "id", true)) return *id;
  if (auto report = first_named_text(xml, "reportname", false)) return *report;
  return "?";
}

std::string norm_company(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString collapsed;
  bool pending_blank = false;
  // Walks whole code points, stepping two units over a surrogate pair, so no character is split.
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      // A blank is only noted here and written before the next visible character. Leading blanks
      // are never noted and trailing ones never written: "  Acme   Ltd " becomes "acme ltd".
      pending_blank = !collapsed.isEmpty();
      continue;
    }
    if (pending_blank) collapsed.append(static_cast<UChar32>(' '));
    pending_blank = false;
    collapsed.append(c);
  }
  std::string out;
  collapsed.toUTF8String(out);
  return out;
}

std::vector<std::string> loaded_names(const std::vector<nlohmann::json>& companies) {
  std::vector<std::string> names;
  for (const auto& item : companies) {
    std::string name;
    if (item.is_object()) {
      for (const char* key : {"name", "NAME", "company_name"}) {
        const auto it = item.find(key);
        if (it == item.end() || it->is_null()) continue;
        const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
        // A null or blank value falls through to the next key, so an object with a blank "name"
        // and "NAME" set to "Acme" gives "Acme".
        if (!trim_text(text).empty()) {
          name = text;
          break;
        }
      }
    } else if (item.is_string()) {
      name = item.get<std::string>();
    } else if (!item.is_null()) {
      name = item.dump();
    }
    name = trim_text(name);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> company_not_open(std::string_view xml, const std::vector<nlohmann::json>& companies) {
  const std::vector<std::string> open = loaded_names(companies);
  // An empty list means the open companies are not known, so no request is turned away on it.
  if (open.empty()) return std::nullopt;
  std::set<std::string> keys;
  for (const auto& name : open) keys.insert(norm_company(name));
  for (const auto& named : target_companies(xml)) {
    // Both sides are compared in normalised form, but the name is returned as the request gave it,
    // so the refusal shows the sender's own spelling.
    if (!keys.count(norm_company(named))) return named;
  }
  return std::nullopt;
}

std::string ascii_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
      continue;
    }
    out += '?';
    // A lead byte takes its continuation bytes with it, so one character gives one "?": "Café"
    // becomes "Caf?". A continuation byte without a lead byte gives a "?" of its own.
    if (c >= 0xC0) {
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// The pressure checks come before the company check, so a busy Tally answers 503 even when the
// company is also not open.
std::optional<ForeignRefusal> refusal(std::string_view xml, TallyPressure& pressure,
                                      const std::vector<nlohmann::json>& companies) {
  try {
    if (pressure.heavy_held()) {
      return ForeignRefusal{503, "Tally is still busy with an earlier request - nothing was sent, try again shortly", 30};
    }
    if (pressure.cooling()) {
      return ForeignRefusal{503, "Tally is slow or still starting - nothing was sent, try again later",
                            std::max<long long>(30, pressure.seconds_left())};
    }
  } catch (const std::exception& error) {
    // A meter that throws does not refuse the request; the company check still runs.
    logger().debug("GATEKEEPER pressure check failed: %s", error.what());
  }
  try {
    if (auto missing = company_not_open(xml, companies)) {
      return ForeignRefusal{409, "Company '" + ascii_text(*missing) + "' is not open in Tally - nothing was sent", 0};
    }
  } catch (const std::exception&) {
    // A company check that cannot be made counts as no company missing.
  }
  return std::nullopt;
}

bool target_is_self(std::string_view url, int listening_port, const OwnPorts& own_ports) {
  std::string_view rest = url;
  const std::size_t scheme = rest.find("://");
  if (scheme == std::string_view::npos) return false;
  rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  Authority authority;
  // No default port is filled in for the scheme, so a URL without a port answers false.
  if (!split_authority(rest, authority) || !authority.port) return false;
  const long long port = std::stoll(*authority.port);
  if (port > 65535) return false;
  // Only the port decides; the host in the URL is not compared.
  return port == listening_port || own_ports.contains(port);
}

bool loopback_host(std::string_view host) {
  Authority authority;
  if (!split_authority(trim_text(host), authority)) return false;
  const std::string& name = authority.host;
  if (name == "localhost") return true;
  // Takes the brackets off, since inet_pton reads the bare address.
  if (name.front() == '[') return loopback_v6(name.substr(1, name.size() - 2));
  return loopback_v4(name);
}

std::optional<std::string> origin_of(std::string_view url) {
  const std::string text = trim_text(url);
  std::string_view rest = text;
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::string scheme = ascii_lower(rest.substr(0, scheme_end));
  // Keeps text that merely contains "://" further on from passing as a URL; a blank or a slash
  // before it fails here.
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  rest.remove_prefix(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  Authority authority;
  if (!split_authority(rest, authority)) return std::nullopt;
  std::string origin = scheme + "://" + authority.host;
  const bool default_port = (scheme == "http" && authority.port == "80") || (scheme == "https" && authority.port == "443");
  if (authority.port && !default_port) origin += ":" + *authority.port;
  return origin;
}

bool allowed_origin(std::string_view origin, const std::optional<std::string>& cloud_origin) {
  const auto normal = origin_of(origin);
  if (!normal) return false;
  // An Origin is scheme, host and port only; anything after them is not a browser's.
  const std::string trimmed = trim_text(origin);
  if (trimmed.find('/', trimmed.find("://") + 3) != std::string_view::npos) return false;
  if (cloud_origin) {
    // The configured cloud address goes through the same normalising, so a path, capitals or a
    // default port in it do not prevent a match.
    if (const auto cloud = origin_of(*cloud_origin); cloud && *cloud == *normal) return true;
  }
  std::string_view rest = *normal;
  if (rest.rfind("http://", 0) != 0) return false;
  rest.remove_prefix(7);
  Authority authority;
  if (!split_authority(rest, authority)) return false;
  return authority.host == "localhost" || authority.host == "127.0.0.1" || authority.host == "[::1]";
}

}  // namespace tally_agent
