// The company key by which the whole connector decides that two company names mean the same
// company, and the normalisers of a company profile's text fields. Pure functions without
// state; every call is re-entrant and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

// Upper-cased (full Unicode case mapping), every white-space character removed, then one
// leading "M/S" (with one full stop right after it) dropped. Empty for an empty name.
std::string canonicalize_company(std::string_view name);

// The same rule for a value that may be absent; empty text when absent or empty.
std::string normalize_company(std::optional<std::string_view> value);

// Trimmed text; nothing when absent or empty after trimming.
std::optional<std::string> norm_text(std::optional<std::string_view> value);
// norm_text upper-cased (full Unicode case mapping).
std::optional<std::string> norm_upper(std::optional<std::string_view> value);
// norm_text lower-cased.
std::optional<std::string> norm_email(std::optional<std::string_view> value);
// norm_text keeping only decimal digits and "+"; the trimmed text when nothing remains.
std::optional<std::string> norm_phone(std::optional<std::string_view> value);
// Trimmed, lower-cased, every inner run of white space collapsed to one blank.
std::string norm_name(std::string_view name);
// Trimmed and case-folded (full Unicode case folding): names that differ only in letter case
// fold to one text.
std::string fold_name(std::string_view name);

// The text upper- or lower-cased by the Unicode default full case mappings ("ß" upper-cases
// to "SS"): the one case mapper of every company-identity comparison and digest.
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

}  // namespace tally_agent
