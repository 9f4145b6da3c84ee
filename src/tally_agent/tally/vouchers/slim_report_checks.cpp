// Normalisation and acceptance checks of slim report answers.
#include <charconv>
#include <cmath>
#include <string>

#include "tally_agent/tally/vouchers/slim_report.hpp"
#include "tally_agent/tally/vouchers/slim_report_scan.hpp"
#include "tally_agent/tally/vouchers/voucher_node_count.hpp"

namespace tally_agent::vouchers {
namespace {

using slim_scan::Case;
using slim_scan::find_element;

// The offsets are valid only for the text the element was found in, and the view lives no longer
// than that text.
std::string_view content_of(std::string_view text, const slim_scan::Element& e) {
  return text.substr(e.content_begin, e.content_end - e.content_begin);
}

// An optional minus sign, digits, and optionally a point followed by more digits.
bool plain_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // At least one digit must come before the point, so "-" and ".5" are refused.
  if (i == digits) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  // Steps over the point and remembers where the fraction starts. For "-12.50" fraction is 4 and i
  // ends at 6, the length, so it passes; "12." leaves i equal to fraction and fails.
  const std::size_t fraction = ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > fraction && i == text.size();
}

bool all_digits(std::string_view text) {
  // Without this an empty ALTERID or DATE would count as all digits.
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string without_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != ',') out += c;
  return out;
}

// Trims, drops commas, then replaces a leading "(-)": " (-) 1,250.00 " becomes "(-) 1250.00" and
// then "-1250.00". The blanks after the bracketed sign are trimmed too, since plain_number allows
// none.
std::string normal_amount(std::string_view content) {
  std::string out = without_commas(slim_scan::trim_blanks(content));
  if (out.rfind("(-)", 0) == 0) out = std::string("-").append(slim_scan::trim_blanks(std::string_view(out).substr(3)));
  return out;
}

// Rewrites the content of every `tag` element (any case, any attributes) that holds no
// markup; everything else is copied as it is.
template <typename Rewrite>
std::string rewrite_contents(std::string_view text, std::string_view tag, Rewrite rewrite) {
  std::string out;
  out.reserve(text.size());
  // Everything before this offset has been written out. It moves only when an element is
  // rewritten, so the text between two rewrites is copied in one piece.
  std::size_t copied = 0;
  for (auto e = find_element(text, tag, 0, Case::Any, true); e; e = find_element(text, tag, e->end, Case::Any, true)) {
    const std::string_view content = content_of(text, *e);
    // Skipping leaves `copied` where it was, so this element goes out unchanged with the next
    // piece or the tail.
    if (content.find('<') != std::string_view::npos) continue;
    out.append(text.substr(copied, e->content_begin - copied));
    out += rewrite(content);
    copied = e->content_end;
  }
  out.append(text.substr(copied));
  return out;
}

// Unlike find_element it needs no closing tag: a self-closing tag or one cut off at the end of the
// text counts as well. A longer name such as LINEERRORS does not.
bool has_open_tag(std::string_view text, std::string_view tag) {
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    const std::size_t after = lt + 1 + tag.size();
    // A later "<" would leave even less room for the name, so the search can stop.
    if (after > text.size()) return false;
    if (!slim_scan::iequals(text.substr(lt + 1, tag.size()), tag)) continue;
    if (after == text.size()) return true;
    const char next = text[after];
    if (next == '>' || next == '/' || slim_scan::is_blank(next)) return true;
  }
  return false;
}

// The trimmed content of the first `tag` element inside `voucher` that holds no markup: the
// first opening tag whose next "<" starts its own closing tag. Every opening tag is looked at
// once, and only up to the next "<", so nested opening tags cost no second walk.
std::optional<std::string_view> value_of(std::string_view voucher, std::string_view tag) {
  for (auto open = slim_scan::find_opening(voucher, tag, 0, Case::Any, true); open;) {
    const std::size_t lt = voucher.find('<', open->content_begin);
    if (lt == std::string_view::npos) return std::nullopt;
    if (slim_scan::closing_tag_end(voucher, lt, tag, Case::Any) != std::string_view::npos)
      return slim_scan::trim_blanks(voucher.substr(open->content_begin, lt - open->content_begin));
    // Resumes at the "<" itself, which may open the same tag again: with two GUID openings in a
    // row the second one supplies the value. An element with no content yields an empty view
    // rather than nothing, so callers test for both.
    open = slim_scan::find_opening(voucher, tag, lt, Case::Any, true);
  }
  return std::nullopt;
}

// Matches the exact upper-case tag without attributes, the form append_line writes. A block
// without a closing tag stays in the text.
std::string remove_blocks(std::string_view text, std::string_view tag) {
  std::string out;
  std::size_t copied = 0;
  for (auto e = find_element(text, tag, 0, Case::Exact, false); e; e = find_element(text, tag, e->end, Case::Exact, false)) {
    out.append(text.substr(copied, e->begin - copied));
    copied = e->end;
  }
  out.append(text.substr(copied));
  return out;
}

// Bill and inventory blocks are cut out first because their AMOUNT elements would be added on top
// of the ledger lines. Amounts of -1180.00, 1000.00 and 180.00 sum to zero and pass; a remainder
// of 0.01 becomes 1 after scaling and fails, while tiny floating-point noise rounds away.
bool ledger_lines_balance(std::string_view voucher) {
  const std::string lines = remove_blocks(remove_blocks(voucher, "BILLALLOCATIONS.LIST"), "INVENTORYENTRIES.LIST");
  const std::string_view text = lines;
  double sum = 0.0;
  int amounts = 0;
  for (auto e = find_element(text, "AMOUNT", 0, Case::Any, true); e; e = find_element(text, "AMOUNT", e->end, Case::Any, true)) {
    const std::string_view content = slim_scan::trim_blanks(content_of(text, *e));
    // Empty or unreadable amounts are left out of the sum; problems() reports the unreadable ones
    // itself.
    if (!plain_number(content)) continue;
    double value = 0.0;
    std::from_chars(content.data(), content.data() + content.size(), value);
    sum += value;
    ++amounts;
  }
  // A voucher with no readable ledger amount has nothing to balance and passes.
  if (amounts == 0) return true;
  // Rounded to cents, anything but zero is off by at least 0.01.
  return std::fabs(std::nearbyint(sum * 100.0)) < 0.5;
}

// The reason the first failing voucher gives, and the number of VOUCHER elements.
std::pair<std::optional<std::string>, std::size_t> voucher_problem(std::string_view answer) {
  // Blocks taken out here are neither counted nor checked. The views below point into body, so it
  // must outlive them.
  const std::string body = remove_cmpinfo_blocks(answer);
  const std::string_view text = body;
  std::optional<std::string> reason;
  std::size_t count = 0;
  for (auto e = find_element(text, "VOUCHER", 0, Case::Any, true); e; e = find_element(text, "VOUCHER", e->end, Case::Any, true)) {
    ++count;
    // The first reason is kept, but the loop runs on because problems() needs the full count.
    if (reason) continue;
    const std::string_view voucher = content_of(text, *e);
    const auto guid = value_of(voucher, "GUID");
    const auto master_id = value_of(voucher, "MASTERID");
    const auto alter_id = value_of(voucher, "ALTERID");
    const auto date = value_of(voucher, "DATE");
    const auto type = value_of(voucher, "VOUCHERTYPENAME");
    // Either identifier is enough. The order of the tests decides which reason is given, and the
    // balance test comes last because it copies the voucher text.
    if ((!guid || guid->empty()) && (!master_id || master_id->empty()))
      reason = "a voucher without GUID or MASTERID";
    else if (!alter_id || !all_digits(*alter_id))
      reason = "a voucher without a change number (ALTERID)";
    else if (!date || date->size() != 8 || !all_digits(*date))
      reason = "a voucher without a YYYYMMDD date";
    else if (!type || type->empty())
      reason = "a voucher without a type";
    else if (!ledger_lines_balance(voucher))
      reason = "ledger lines that do not balance";
  }
  return {reason, count};
}

}  // namespace

std::string normalize(std::optional<std::string_view> answer) {
  if (!answer || answer->empty()) return {};
  std::string out = rewrite_contents(*answer, "AMOUNT", normal_amount);
  // These contents lose only their commas: "1,250.00/Nos" becomes "1250.00/Nos", with any unit and
  // blanks kept.
  for (const char* tag : {"RATE", "ACTUALQTY", "BILLEDQTY"})
    out = rewrite_contents(out, tag, without_commas);
  return out;
}

std::vector<std::string> problems(std::string_view answer, const std::vector<VoucherRecord>* parsed) {
  // These first two findings return at once, as there are no vouchers worth judging; the later
  // ones are collected together.
  if (answer.empty() || !slim_scan::icontains(answer, "<ENVELOPE")) return {"no answer"};
  if (has_open_tag(answer, "LINEERROR")) return {"Tally refused the report (LINEERROR)"};
  std::vector<std::string> reasons;
  for (auto e = find_element(answer, "AMOUNT", 0, Case::Any, true); e; e = find_element(answer, "AMOUNT", e->end, Case::Any, true)) {
    const std::string_view content = slim_scan::trim_blanks(content_of(answer, *e));
    // An empty amount is accepted. One unreadable amount settles the matter, so the reason is
    // added once.
    if (!content.empty() && !plain_number(content)) {
      reasons.emplace_back("unreadable amount");
      break;
    }
  }
  const auto [reason, voucher_elements] = voucher_problem(answer);
  if (reason) reasons.push_back(*reason);
  // Fewer parsed vouchers are fine, since the parser may leave some out: 9 parsed from 11 elements
  // pass, 12 from 11 do not.
  if (parsed && parsed->size() > voucher_elements)
    reasons.emplace_back("the parser read more vouchers than the answer holds");
  return reasons;
}

}  // namespace tally_agent::vouchers
