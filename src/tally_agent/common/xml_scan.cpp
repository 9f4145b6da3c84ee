/*
 * Walks XML text by byte offset and reports where tags and elements begin and end, without copying
 * any of it. The search for a tag hops from one "<" to the next, lets the markup skipper pass over
 * comments, CDATA, instructions and declarations, and reads other tags whole with quotes
 * respected. Element lookup pairs two such searches, one for the start tag and one for the end
 * tag. No state is kept between calls, so a caller resumes by passing an earlier end offset.
 */
#include "tally_agent/common/xml_scan.hpp"

namespace tally_agent::xml_scan {
namespace {

constexpr std::size_t npos = std::string_view::npos;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool starts_with_at(std::string_view text, std::size_t at, std::string_view word, Case letter_case) {
  // The first test keeps the unsigned subtraction in the second from wrapping around when `at`
  // lies past the end.
  if (at > text.size() || text.size() - at < word.size()) return false;
  if (letter_case == Case::Exact) return text.compare(at, word.size(), word) == 0;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != lower(word[i])) return false;
  return true;
}

bool name_boundary(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A declaration such as the document type: quoted literals, an internal subset in brackets
// and the comments and instructions inside it may all hold ">".
std::size_t declaration_end(std::string_view text, std::size_t lt) {
  // In `<!DOCTYPE a [<!ENTITY b "x>">]>` the "[" raises the depth to 1, the quoted ">" is jumped
  // over, the entity's own ">" is ignored at depth 1, and the last ">" ends the declaration at
  // depth 0.
  int depth = 0;
  for (std::size_t i = lt + 2; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = text.find(c, i + 1);
      if (close == npos) return npos;
      i = close + 1;
    } else if (c == '<' && (starts_with_at(text, i, "<!--", Case::Exact) || starts_with_at(text, i, "<?", Case::Exact))) {
      // Only comments and instructions reach this call, so it never comes back into this function
      // and always moves `i` forward or gives npos.
      i = markup_end(text, i);
      if (i == npos) return npos;
    } else {
      if (c == '[') ++depth;
      else if (c == ']' && depth > 0) --depth;
      else if (c == '>' && depth == 0) return i + 1;
      ++i;
    }
  }
  return npos;
}

}  // namespace

std::size_t markup_end(std::string_view text, std::size_t lt) {
  const auto past = [&](std::size_t opener, std::string_view terminator) {
    const std::size_t close = text.find(terminator, lt + opener);
    return close == npos ? npos : close + terminator.size();
  };
  if (starts_with_at(text, lt, "<!--", Case::Exact)) return past(4, "-->");
  if (starts_with_at(text, lt, "<![CDATA[", Case::Exact)) return past(9, "]]>");
  if (starts_with_at(text, lt, "<?", Case::Exact)) return past(2, "?>");
  // Must stay last: "<!" is also the beginning of a comment and of a CDATA section.
  if (starts_with_at(text, lt, "<!", Case::Exact)) return declaration_end(text, lt);
  return lt;
}

std::size_t tag_end(std::string_view text, std::size_t lt) {
  char quote = 0;
  for (std::size_t i = lt + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return npos;
}

std::optional<Tag> find_tag(std::string_view text, std::string_view name, std::size_t from, bool closing,
                            Case letter_case, Reach reach) {
  std::size_t i = from;
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    if (lt == npos) return std::nullopt;
    if (reach == Reach::Step) {
      const std::size_t after_markup = markup_end(text, lt);
      if (after_markup == npos) return std::nullopt;
      if (after_markup != lt) {
        i = after_markup;
        continue;
      }
    }
    const bool is_closing = lt + 1 < text.size() && text[lt + 1] == '/';
    const std::size_t name_at = lt + (is_closing ? 2 : 1);
    // The character after the name must end it, so a search for LEDGER does not stop at
    // `<LEDGERNAME>`; a name cut off by the end of the text does not match either.
    const bool named = is_closing == closing && starts_with_at(text, name_at, name, letter_case) &&
                       name_at + name.size() < text.size() && name_boundary(text[name_at + name.size()]);
    // Moving on by one character, not by a whole tag, is what lets this mode see a tag written
    // inside a quoted value or a comment.
    if (reach == Reach::Everywhere && !named) {
      i = lt + 1;
      continue;
    }
    const std::size_t end = tag_end(text, lt);
    // A tag that never ends stops a stepping search, while the other mode reports a match reaching
    // to the end of the text.
    if (end == npos) return reach == Reach::Everywhere ? std::optional<Tag>(Tag{lt, text.size(), false}) : std::nullopt;
    // For `<A/>` at offset 0 the end is 4, and the character at 2 is the slash.
    if (named) return Tag{lt, end, end >= 2 && text[end - 2] == '/'};
    i = end;
  }
  return std::nullopt;
}

std::optional<Element> find_element(std::string_view text, std::string_view name, std::size_t from,
                                    Case letter_case) {
  // Nesting is not counted: in `<A><A></A></A>` the outer start tag is paired with the first end
  // tag.
  for (auto open = find_tag(text, name, from, false, letter_case); open;
       open = find_tag(text, name, open->end, false, letter_case)) {
    if (open->self_closing) continue;
    // Without an end tag after this start tag there is none after a later one either.
    const auto close = find_tag(text, name, open->end, true, letter_case);
    if (!close) return std::nullopt;
    return Element{open->begin, open->end, close->begin, close->end};
  }
  return std::nullopt;
}

}  // namespace tally_agent::xml_scan
