/*
 * Turns requests and JSON values into the exact text that is hashed and signed. A CanonicalRequest
 * is flattened to fixed lines by serialize, which normalises the text fields as it writes them.
 * JSON passes through canonical_of, which refuses non-finite numbers before any canonical text is
 * made; hash_json_body hashes those bytes and passes a refusal on as nothing.
 */
#include "tally_agent/supervisor/recovery/recovery_channel.hpp"

#include <cmath>
#include <vector>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::recovery {
namespace {

// Walks the value without recursion; true when some number in it is NaN or infinite.
template <typename J>
bool holds_non_finite(const J& root) {
  // Holds pointers into the caller's value, not copies, so a deeply nested value costs heap space
  // here instead of call stack.
  std::vector<const J*> todo{&root};
  while (!todo.empty()) {
    const J* v = todo.back();
    todo.pop_back();
    if (v->is_number_float() && !std::isfinite(v->template get<double>())) return true;
    if (v->is_structured()) {
      for (const auto& item : *v) todo.push_back(&item);
    }
  }
  return false;
}

template <typename J>
std::optional<std::string> canonical_of(const J& value) {
  if (holds_non_finite(value)) return std::nullopt;
  return json_text::canonical(value);
}

}  // namespace

std::string CanonicalRequest::serialize() const {
  std::string out;
  out.reserve(160 + path.size() + device_id.size());
  const auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  // The order of the lines is part of the signed text: method " post " with path "v1/x" makes it
  // start "POST\n/v1/x\n".
  line(ascii_upper(trim_text(method)));
  line(normalize_path(path));
  line(trim_text(timestamp));
  line(trim_text(nonce));
  line(std::to_string(sequence));
  line(trim_text(device_id));
  line(trim_text(installation_id));
  line(ascii_lower(trim_text(body_sha256)));
  return out;
}

// Only the front is completed: "" becomes "/" and "a/b" becomes "/a/b", while the inner text stays
// as given.
std::string normalize_path(std::string_view path) {
  std::string out = trim_text(path);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

std::string body_sha256(const std::optional<std::string>& body) { return sha256_hex(body ? *body : std::string()); }

std::optional<std::string> canonical_json_bytes(const nlohmann::json& value) { return canonical_of(value); }
std::optional<std::string> canonical_json_bytes(const nlohmann::ordered_json& value) { return canonical_of(value); }

std::optional<std::string> hash_json_body(const nlohmann::json& value) {
  auto bytes = canonical_json_bytes(value);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

std::optional<std::string> hash_json_body(const nlohmann::ordered_json& value) {
  auto bytes = canonical_json_bytes(value);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

}  // namespace tally_agent::recovery
