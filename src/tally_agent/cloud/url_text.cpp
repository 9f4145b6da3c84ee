/*
 * Judges, splits, encodes and masks URL text. secure_or_loopback_url() decides through libcurl's
 * URL parser whether an address is fit for a credential, while split_url() cuts an address into
 * parts by hand. The encoders and mask_url_token() work byte by byte on plain text. The functions
 * share no state and look up no host names, so they can be called in any order.
 */
#include "tally_agent/cloud/url_text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace tally_agent {
namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

std::string encode_form_part(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

bool token_stop(char c) {
  return c == '&' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "localhost", an IPv4 literal in 127.0.0.0/8 or the IPv6 loopback; never a name that merely
// starts like one ("127.example.com").
bool loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  std::string bare = host;
  // A URL writes an IPv6 host in brackets, which inet_pton would reject, so [::1] is tried as ::1.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string lowered(const char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct CurlUrlFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

}  // namespace

// Whatever fails to parse, a URL without a scheme included, answers false. The host comes from
// libcurl's own parser, so user info in front of an @ can't pass for it.
bool secure_or_loopback_url(std::string_view url) {
  const std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
  if (!handle) return false;
  // The websocket schemes are judged like their http forms, whether or not this libcurl speaks them.
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string s = lowered(scheme);
    ok = s == "https" || s == "wss" || ((s == "http" || s == "ws") && loopback_host(lowered(host)));
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

std::optional<UrlParts> split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  for (const char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User info is refused outright, which also keeps a name or password out of the address that
  // send() logs.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      parts.port = std::string(after.substr(1));
    }
  } else {
    const auto colon = authority.rfind(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) parts.port = std::string(authority.substr(colon + 1));
  }
  if (parts.host.empty() || parts.host == "[]") return std::nullopt;
  for (const char c : parts.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  parts.target = tail.empty() ? "/" : std::string(tail);
  if (parts.target.front() == '?') parts.target.insert(parts.target.begin(), '/');
  return parts;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair adds at least its '=', so a non-empty out means a pair came before, even one with
    // empty name and value. The pairs (a, 1 2) and (b, x&y) give a=1+2&b=x%26y.
    if (!out.empty()) out += '&';
    out += encode_form_part(name);
    out += '=';
    out += encode_form_part(value);
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The dot is escaped too, so '..' becomes %2E%2E, and a slash becomes %2F, which keeps the
    // text within one segment.
    if (unreserved(c) && c != '.') {
      out += ch;
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string mask_url_token(std::string_view text) {
  static constexpr std::string_view kKey = "token=";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto hit = text.find(kKey, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    const std::size_t value = hit + kKey.size();
    // The value runs to the next stop character or the end of the text: token=abc&x=1 becomes
    // token=***&x=1, and an empty value gets no stars. The next search starts at stop, which lies
    // past the key, so the loop moves on each turn.
    std::size_t stop = value;
    while (stop < text.size() && !token_stop(text[stop])) ++stop;
    out.append(text.substr(pos, value - pos));
    if (stop > value) out += "***";
    pos = stop;
  }
  return out;
}

}  // namespace tally_agent
