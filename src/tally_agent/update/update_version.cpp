/*
 * Reads a version text into decimal strings stripped of leading zeros and orders two such lists.
 * The ordering leans on that stripping: it takes the longer string for the larger number.
 */
#include "tally_agent/update/update_version.hpp"

#include <algorithm>

namespace tally_agent {

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
  ReleaseVersion version;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty text, a leading or doubled dot and a trailing dot all end here: after "1.4." start
    // equals the text's length, where substr still yields an empty part.
    if (part.empty()) return std::nullopt;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // Without a non-zero digit the part is zero: "000" is kept as "0", "007" as "7".
    const std::size_t first = part.find_first_not_of('0');
    version.parts_.emplace_back(first == std::string_view::npos ? std::string_view("0") : part.substr(first));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

std::string ReleaseVersion::text() const {
  std::string out;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += parts_[i];
  }
  return out;
}

std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion& other) const {
  const std::size_t common = std::min(parts_.size(), other.parts_.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string& a = parts_[i];
    const std::string& b = other.parts_[i];
    // Without leading zeros, the longer number is the larger; equal lengths compare as text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    if (const int c = a.compare(b); c != 0) return c <=> 0;
  }
  return parts_.size() <=> other.parts_.size();
}

}  // namespace tally_agent
