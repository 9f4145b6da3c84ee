/*
 * Turns a release's JSON payload into a typed manifest, or into the refusal code of the first
 * check that fails. The checks build on one another: the exact set of fields, then their types,
 * then the contents, so the later reads cannot meet a missing or mistyped value. Two further
 * functions produce the one byte form of a JSON value and read times that carry a zone; the
 * manifest check uses the second for its validity times.
 */
#include "tally_agent/update/update_manifest.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/update/update_paths.hpp"
#include "tally_agent/update/update_version.hpp"

namespace tally_agent {
namespace {

using nlohmann::json;

// Upper-case digits are refused, so a digest has one spelling: 64 characters for the 32 bytes of a
// SHA-256.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The size as a whole number when the JSON value can stand for one: an integer, or a float
// with a whole value (which the canonical bytes refuse later); nothing for anything else.
std::optional<std::int64_t> whole_size(const json& value) {
  // In this library unsigned numbers also count as integers, so they are kept out here and get
  // their own range check.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // The bounds lie just inside the 64-bit range of about 9.22e18, as casting a double beyond it
    // is undefined. So 1048576.0 gives 1048576, while 1.5 and infinity give nothing.
    if (!std::isfinite(v) || std::floor(v) != v || v < -9.2e18 || v > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

bool has_float(const json& value) {
  // Iterative walk: a deeply nested value must not exhaust the stack.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float()) return true;
    if (v->is_structured()) {
      for (const auto& child : *v) pending.push_back(&child);
    }
  }
  return false;
}

}  // namespace

UpdateResult<std::string> canonical_bytes(const json& value) {
  // One number can be written as 1.0 or 1e0, so floats would leave the bytes ambiguous.
  if (has_float(value)) return update_refusal("MANIFEST_FLOAT_FORBIDDEN");
  return json_text::canonical(value);
}

std::optional<double> parse_zoned_time(std::string_view text) {
  // A date alone, or a date and time without a zone, names no single moment.
  if (text.size() < 16 || text.front() == ' ' || text.back() == ' ') return std::nullopt;
  const bool zulu = text.back() == 'Z' || text.back() == 'z';
  // The search starts after the ten characters of the date, whose own hyphens would otherwise pass
  // for an offset; in 2024-05-01T12:00+02:00 it finds the plus at index 16.
  const bool offset = text.find_first_of("+-", 10) != std::string_view::npos;
  if (!zulu && !offset) return std::nullopt;
  return time_format::parse_iso(text);
}

UpdateResult<ReleaseManifest> ReleaseManifest::from_payload(const json& payload) {
  // An equal count and the presence of each name together rule out extra fields.
  if (!payload.is_object() || payload.size() != MANIFEST_FIELDS.size()) return update_refusal("MANIFEST_FIELDS_INVALID");
  for (const auto field : MANIFEST_FIELDS) {
    if (!payload.contains(std::string(field))) return update_refusal("MANIFEST_FIELDS_INVALID");
  }
  for (const auto field : MANIFEST_FIELDS) {
    const json& v = payload.at(std::string(field));
    if (field == "artifact_size") {
      // A boolean is a number to some readers; it is refused as a size below, not here.
      if (!v.is_number() && !v.is_boolean()) return update_refusal("MANIFEST_TYPES_INVALID");
    } else if (!v.is_string()) {
      return update_refusal("MANIFEST_TYPES_INVALID");
    }
  }
  ReleaseManifest m;
  m.release_id = payload["release_id"].get<std::string>();
  m.version = payload["version"].get<std::string>();
  m.commit_sha = payload["commit_sha"].get<std::string>();
  m.build_id = payload["build_id"].get<std::string>();
  m.artifact_url = payload["artifact_url"].get<std::string>();
  m.artifact_sha256 = payload["artifact_sha256"].get<std::string>();
  m.program_tree_sha256 = payload["program_tree_sha256"].get<std::string>();
  m.key_id = payload["key_id"].get<std::string>();
  m.channel = payload["channel"].get<std::string>();
  m.terms_revision = payload["terms_revision"].get<std::string>();
  m.not_before = payload["not_before"].get<std::string>();
  m.expires_at = payload["expires_at"].get<std::string>();

  if (m.release_id.empty() || m.build_id.empty() || m.commit_sha.empty()) {
    return update_refusal("MANIFEST_IDENTITY_MISSING");
  }
  // The release id names a folder under `updates` and drives its clean-up.
  if (!is_safe_release_id(m.release_id)) return update_refusal("MANIFEST_RELEASE_ID_INVALID");
  if (std::find(RELEASE_CHANNELS.begin(), RELEASE_CHANNELS.end(), m.channel) == RELEASE_CHANNELS.end()) {
    return update_refusal("MANIFEST_CHANNEL_INVALID");
  }
  const json& size = payload["artifact_size"];
  // The booleans and fractions let through by the type check end here, with zero and negative
  // sizes, under the size code.
  const auto whole = size.is_boolean() ? std::nullopt : whole_size(size);
  if (!whole || *whole <= 0) return update_refusal("MANIFEST_SIZE_INVALID");
  m.artifact_size = *whole;
  if (!is_lower_hex_digest(m.artifact_sha256)) return update_refusal("MANIFEST_SHA_INVALID");
  if (!is_lower_hex_digest(m.program_tree_sha256)) return update_refusal("MANIFEST_TREE_SHA_INVALID");
  // Searching backwards from position 0 tests only the start of the text, and it is
  // case-sensitive.
  if (m.artifact_url.rfind("https://", 0) != 0) return update_refusal("MANIFEST_URL_INVALID");
  if (!ReleaseVersion::parse(m.version)) return update_refusal("MANIFEST_VERSION_INVALID");
  // Only the form of the times is checked; whether now lies between them is not decided here.
  if (!parse_zoned_time(m.not_before) || !parse_zoned_time(m.expires_at)) {
    return update_refusal("MANIFEST_TIME_INVALID");
  }
  return m;
}

}  // namespace tally_agent
