// Release versions: dot-separated runs of decimal digits compared part by part as whole
// numbers, a prefix below the longer version (1.4.10 > 1.4.9, 1.5 < 1.5.0). Parts of any
// length compare exactly, so no version text can overflow into a false upgrade. Pure,
// thread-safe.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally_agent {

class ReleaseVersion {
 public:
  // Nothing unless every part between the dots is a non-empty run of ASCII digits.
  static std::optional<ReleaseVersion> parse(std::string_view text);

  // The parts as whole numbers without leading zeros ("0" for zero).
  const std::vector<std::string>& parts() const { return parts_; }
  std::string text() const;

  std::strong_ordering operator<=>(const ReleaseVersion& other) const;
  bool operator==(const ReleaseVersion& other) const { return parts_ == other.parts_; }

 private:
  std::vector<std::string> parts_;
};

}  // namespace tally_agent
