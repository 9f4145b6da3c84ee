#include "tally_agent/foundation/secret_redaction.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include <re2/re2.h>

#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/event_log.hpp"

namespace tally_agent::secret_redaction {
namespace {

// Every shape the redaction hides, in the scan's order.
enum class Kind { BearerToken, ConnCreds, SecretValue, AuthCredentials, Cookie, PrivateKey, AgentToken };
constexpr std::array<const char*, 7> kKindNames = {"bearer_token", "conn_creds",  "secret_value", "auth_credentials",
                                                   "cookie",       "private_key", "agent_token"};

// One secret found in a line: [begin, end) is what the redaction replaces (by `before`, then
// the marker, quoted when `quote`); [from, end) is what the scan shows of it; `secret` is the
// length of the secret itself, which the scan weighs.
struct Hit {
  Kind kind;
  std::size_t from;
  std::size_t begin;
  std::size_t end;
  std::size_t secret;
  std::string before;
  bool quote = false;
};
using HitFn = std::function<void(Hit)>;

// Values of a secret key that carry nothing secret: flags and absent values as logs write
// them, and values an earlier redaction already replaced.
bool nothing_secret(std::string_view value) {
  static constexpr std::string_view kWords[] = {"True", "False", "None", "null", "true", "false"};
  if (value.empty() || value.starts_with("***") || value.starts_with(MARKER)) return true;
  return std::find(std::begin(kWords), std::end(kWords), value) != std::end(kWords);
}

struct Patterns {
  RE2 conn{"(?i)\\b[a-z][a-z0-9+.\\-]*://([^@/\\s:]+:[^@/\\s]+)@"};
  RE2 bearer{"(?i)\\bbearer[ \\t]+([A-Za-z0-9._~+/=\\-]+)"};
  // A key that names a secret (anything ending in one of the words, so agent_token,
  // db_password, client_secret and x-api-key count, while token_count does not), or a bare
  // `key` in a URL query; an optional closing quote of a quoted key; the separator, also
  // URL-encoded; the opening quote of the value.
  RE2 key{"(?i)(\\b[a-z0-9_.\\-]*(?:token|secret|password|passwd|pwd|passphrase|credentials?|authorization|auth|"
          "apikey|[_\\-]key|cookie)|[?&]key)(\\\\?[\"'])?[ \\t]*(=|:|%3d|%3a)[ \\t]*(\\\\?[\"']|%22)?"};
  RE2 agent_token{"(" + std::string(event_log::kAgentTokenPrefixLetters) + "[_-][A-Za-z0-9_-]{8,})"};
  RE2 pem_begin{"-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----"};
  RE2 pem_end{"-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }
std::size_t offset(std::string_view text, const re2::StringPiece& part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// ---- private key blocks ----

// Where the body of a key block that runs from `pos` ends: base64, padding, blanks and the
// escaped line ends of a key written inside a JSON text. `material` tells whether any base64
// stands in it.
std::size_t key_body_end(std::string_view line, std::size_t pos, bool& material) {
  material = false;
  while (pos < line.size()) {
    const char c = line[pos];
    if (base64_char(c) || c == '=' || c == ' ' || c == '\t' || c == '\r') {
      material = material || base64_char(c);
      ++pos;
    } else if (c == '\\' && pos + 1 < line.size() && (line[pos + 1] == 'n' || line[pos + 1] == 'r')) {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

// A line that looks like the inside of a key block whose first line lies outside the text at
// hand: nothing but base64 of a key line's width (at most 76), mixing capitals, small letters
// and digits as encoded key material does, which ordinary text of one kind of character never
// does.
bool lone_key_line(std::string_view line) {
  const std::string_view t = trim_view(line);
  std::size_t n = 0;
  bool upper = false, lower = false, digit = false;
  while (n < t.size() && base64_char(t[n])) {
    upper = upper || (t[n] >= 'A' && t[n] <= 'Z');
    lower = lower || (t[n] >= 'a' && t[n] <= 'z');
    digit = digit || (t[n] >= '0' && t[n] <= '9');
    ++n;
  }
  std::size_t pad = 0;
  while (n + pad < t.size() && t[n + pad] == '=' && pad < 2) ++pad;
  return n >= 40 && n <= 76 && n + pad == t.size() && upper && lower && digit;
}

void private_keys(std::string_view line, bool& in_key, const HitFn& hit) {
  const Patterns& p = patterns();
  const re2::StringPiece input = piece(line);
  // A body from `pos` (right after a header, or at the start of a line inside a block): hidden
  // when it holds key material; answers where to go on, or nothing when the block goes on
  // past this line. A line inside a block that turns into other text was no part of it.
  auto body = [&](std::size_t from, std::size_t pos, bool after_header) -> std::optional<std::size_t> {
    bool material = false;
    const std::size_t end = key_body_end(line, pos, material);
    re2::StringPiece footer;
    const bool closed = p.pem_end.Match(input, end, line.size(), RE2::ANCHOR_START, &footer, 1);
    if (material && (after_header || closed || end == line.size())) {
      hit({Kind::PrivateKey, from, pos, end, end - pos, {}});
    }
    if (closed) {
      in_key = false;
      return end + footer.size();
    }
    if (end == line.size()) {
      in_key = true;
      return std::nullopt;
    }
    in_key = false;
    return after_header ? end : pos;
  };
  std::size_t pos = 0;
  bool found = false;
  if (in_key) {
    const auto next = body(0, 0, false);
    found = true;
    if (!next) return;
    pos = *next;
  }
  re2::StringPiece header;
  while (pos <= line.size() && p.pem_begin.Match(input, pos, line.size(), RE2::UNANCHORED, &header, 1)) {
    found = true;
    const std::size_t start = offset(line, header);
    const auto next = body(start, start + header.size(), true);
    if (!next) return;
    pos = *next;
  }
  if (!found && lone_key_line(line)) {
    const std::size_t begin = static_cast<std::size_t>(trim_view(line).data() - line.data());
    const std::size_t end = begin + trim_view(line).size();
    hit({Kind::PrivateKey, begin, begin, end, end - begin, {}});
    in_key = true;  // its shorter last line follows
  }
}

// ---- URLs, Bearer tokens, the agent token shape ----

// Every match of `re` (a pattern with one group) left to right: its whole text and its group,
// as offsets into the line.
void each_match(std::string_view line, const RE2& re,
                const std::function<void(std::size_t begin, std::size_t end, std::size_t group_begin,
                                         std::size_t group_end)>& fn) {
  const re2::StringPiece input = piece(line);
  re2::StringPiece m[2];
  std::size_t pos = 0;
  while (pos < line.size() && re.Match(input, pos, line.size(), RE2::UNANCHORED, m, 2)) {
    const std::size_t begin = offset(line, m[0]);
    const std::size_t group = offset(line, m[1]);
    pos = begin + m[0].size();
    fn(begin, pos, group, group + m[1].size());
  }
}

void url_credentials(std::string_view line, const HitFn& hit) {
  each_match(line, patterns().conn, [&](std::size_t begin, std::size_t, std::size_t creds, std::size_t creds_end) {
    hit({Kind::ConnCreds, begin, creds, creds_end, creds_end - creds, {}});
  });
}

void bearer_tokens(std::string_view line, const HitFn& hit) {
  each_match(line, patterns().bearer, [&](std::size_t begin, std::size_t end, std::size_t token, std::size_t token_end) {
    hit({Kind::BearerToken, begin, begin, end, token_end - token, "Bearer "});
  });
}

void agent_tokens(std::string_view line, const HitFn& hit) {
  each_match(line, patterns().agent_token, [&](std::size_t begin, std::size_t end, std::size_t, std::size_t) {
    hit({Kind::AgentToken, begin, begin, end, end - begin, {}});
  });
}

// ---- key and value ----

bool ends_with_word(std::string_view name, std::string_view word) {
  return name.size() >= word.size() && ascii_lower(name.substr(name.size() - word.size())) == word;
}

bool starts_with_code(std::string_view text, std::size_t pos, std::string_view code) {
  return pos + code.size() <= text.size() && ascii_lower(text.substr(pos, code.size())) == code;
}

// Where an unquoted value that starts at `pos` ends.
std::size_t bare_value_end(std::string_view line, std::size_t pos) {
  static constexpr std::string_view kStops = " \t\r\n\"',;&})]<>\\";
  static constexpr std::string_view kEncodedStops[] = {"%26", "%20", "%22", "%2c", "%3b", "%7d"};
  while (pos < line.size()) {
    if (kStops.find(line[pos]) != std::string_view::npos) break;
    if (line[pos] == '%' && std::any_of(std::begin(kEncodedStops), std::end(kEncodedStops),
                                        [&](std::string_view code) { return starts_with_code(line, pos, code); })) {
      break;
    }
    ++pos;
  }
  return pos;
}

// Where a value opened by `quote` at `pos` ends: at its closing quote, else at the line's end
// (an encoded quote also ends where a bare value would).
std::size_t quoted_value_end(std::string_view line, std::size_t pos, std::string_view quote) {
  if (quote == "\"") {
    for (std::size_t i = pos; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        return i;
      }
    }
    return line.size();
  }
  if (quote == "%22") {
    for (std::size_t i = pos; i < line.size(); ++i) {
      if (starts_with_code(line, i, "%22") || line[i] == ' ' || line[i] == '\t' || line[i] == '&') return i;
    }
    return line.size();
  }
  const std::size_t close = line.find(quote, pos);  // ', \" or \'
  return close == std::string_view::npos ? line.size() : close;
}

// How far the scheme word of an authorization value and the blanks after it reach ("Basic "),
// or nothing when the value does not start with one.
std::optional<std::size_t> scheme_length(std::string_view value) {
  static constexpr std::string_view kSchemes[] = {"basic", "bearer", "digest", "negotiate", "ntlm",
                                                  "token", "apikey", "hmac",   "hawk"};
  std::size_t n = 0;
  while (n < value.size() && value[n] != ' ' && value[n] != '\t') ++n;
  const std::string word = ascii_lower(value.substr(0, n));
  if (std::find(std::begin(kSchemes), std::end(kSchemes), word) == std::end(kSchemes)) return std::nullopt;
  std::size_t m = n;
  while (m < value.size() && (value[m] == ' ' || value[m] == '\t')) ++m;
  if (m == n) return std::nullopt;
  return m;
}

void key_values(std::string_view line, const HitFn& hit) {
  const re2::StringPiece input = piece(line);
  re2::StringPiece m[5];
  std::size_t pos = 0;
  while (pos < line.size() && patterns().key.Match(input, pos, line.size(), RE2::UNANCHORED, m, 5)) {
    const std::size_t from = offset(line, m[1]);
    const std::size_t after_key = offset(line, m[0]) + m[0].size();
    pos = after_key;
    const std::string_view name(m[1].data(), m[1].size());
    const std::string_view quote = m[4].data() ? std::string_view(m[4].data(), m[4].size()) : std::string_view();
    const bool cookie = ends_with_word(name, "cookie");
    const bool auth = ends_with_word(name, "auth") || ends_with_word(name, "authorization");

    std::size_t begin = after_key;
    std::size_t end = 0;
    if (quote.empty()) {
      // A record or a list under the key: its own members are looked at one by one.
      if (begin < line.size() && (line[begin] == '{' || line[begin] == '[')) continue;
      if (cookie) {
        end = line.size();  // every cookie of the header, to the line's end
      } else {
        end = bare_value_end(line, begin);
        std::size_t next = end;
        while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) ++next;
        if (auth && scheme_length(line.substr(begin, next - begin))) {
          begin = next;  // "Basic <credential>": the scheme stays, the credential goes
          end = bare_value_end(line, next);
        }
      }
      while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
    } else {
      end = quoted_value_end(line, begin, quote);
      if (auth) begin += scheme_length(line.substr(begin, end - begin)).value_or(0);
    }
    pos = std::max(pos, end);
    // A Bearer token is a shape of its own, found and hidden before this one.
    if (auth && begin > after_key && ascii_lower(line.substr(after_key, 6)) == "bearer") continue;
    const std::string_view value = line.substr(begin, end - begin);
    if (nothing_secret(value)) continue;
    const Kind kind = cookie ? Kind::Cookie : auth ? Kind::AuthCredentials : Kind::SecretValue;
    // A bare value under a quoted key is a JSON literal: the marker goes in quotes, so the
    // record stays JSON.
    const bool json_literal = quote.empty() && m[2].data() != nullptr && !cookie;
    hit({kind, from, begin, end, value.size(), {}, json_literal});
  }
}

using Finder = std::function<void(std::string_view, const HitFn&)>;

std::string replaced(std::string_view line, std::vector<Hit> hits, std::string_view marker) {
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t pos = 0;
  for (const Hit& h : hits) {
    if (h.begin < pos) continue;  // inside a part already replaced
    out.append(line.substr(pos, h.begin - pos));
    out += h.before;
    if (h.quote) out += '"';
    out += marker;
    if (h.quote) out += '"';
    pos = h.end;
  }
  out.append(line.substr(std::min(pos, line.size())));
  return out;
}

std::vector<Hit> collect(std::string_view line, const Finder& finder) {
  std::vector<Hit> hits;
  finder(line, [&](Hit h) { hits.push_back(std::move(h)); });
  return hits;
}

// The shapes of one line besides key blocks, in the order the redaction applies them: each
// runs over what the one before left, so a Bearer token already hidden is no value of its
// authorization key any more.
const std::vector<Finder>& shape_finders() {
  static const std::vector<Finder> finders = {url_credentials, bearer_tokens, key_values, agent_tokens};
  return finders;
}

template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find('\n', begin);
    fn(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin),
       end == std::string_view::npos);
    if (end == std::string_view::npos) return;
    begin = end + 1;
  }
}

}  // namespace

LineRedactor::LineRedactor(std::string_view marker) : marker_(marker) {}

std::string LineRedactor::line(std::string_view text) {
  std::string out = event_log::redact_registered(text, marker_);
  out = replaced(out, collect(out, [this](std::string_view l, const HitFn& fn) { private_keys(l, in_private_key_, fn); }),
                 marker_);
  for (const Finder& finder : shape_finders()) out = replaced(out, collect(out, finder), marker_);
  return out;
}

std::string redact(std::string_view text, std::string_view marker) {
  // Values that span lines go first, over the whole text.
  const std::string whole = event_log::redact_registered(text, marker);
  LineRedactor redactor(marker);
  std::string out;
  out.reserve(whole.size());
  for_each_line(whole, [&](std::string_view line, bool last) {
    out += redactor.line(line);
    if (!last) out += '\n';
  });
  return out;
}

std::vector<Finding> scan(std::string_view text) {
  std::array<std::vector<Finding>, kKindNames.size()> by_kind;
  bool in_key = false;
  for_each_line(text, [&](std::string_view line, bool) {
    auto note = [&](Hit h) {
      const bool counts = h.kind == Kind::BearerToken || h.kind == Kind::SecretValue ||
                                  h.kind == Kind::AuthCredentials || h.kind == Kind::Cookie
                              ? h.secret >= 8
                              : h.secret > 0;
      if (!counts) return;
      by_kind[static_cast<std::size_t>(h.kind)].push_back(
          {kKindNames[static_cast<std::size_t>(h.kind)], utf8_prefix(line.substr(h.from, h.end - h.from), 24)});
    };
    private_keys(line, in_key, note);
    for (const Finder& finder : shape_finders()) finder(line, note);
  });
  std::vector<Finding> findings;
  for (auto& kind : by_kind) findings.insert(findings.end(), kind.begin(), kind.end());
  if (event_log::holds_registered(text)) findings.push_back({"live_secret", "(a value this process holds)"});
  return findings;
}

}  // namespace tally_agent::secret_redaction
