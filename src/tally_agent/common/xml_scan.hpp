// Finds real elements in XML text without building a tree, for the readers and rewrites that
// must leave every other byte of a request as it came (the write-company guard, the
// party-ledger remap). Comments, CDATA sections, processing instructions and the document type
// are stepped over the way an XML parser steps over them, and a tag is read whole, so text
// inside any of them, quoted attribute values included, never passes for a tag.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tally_agent::xml_scan {

enum class Case { Exact, Any };

// One past the end of the construct that opens at `lt` when it is one an XML parser steps
// over (comment, CDATA section, processing instruction, declaration such as the document
// type); `lt` itself when none opens there; npos when one opens but never ends. The search for
// a terminator starts after the whole opener: "<!-->" and "<!--->" open a comment.
std::size_t markup_end(std::string_view text, std::size_t lt);

// One past the ">" of the tag that starts at `lt`, quoted attribute values read whole; npos
// when the tag never ends.
std::size_t tag_end(std::string_view text, std::size_t lt);

struct Tag {
  std::size_t begin = 0;  // the "<"
  std::size_t end = 0;    // one past the ">"
  bool self_closing = false;
};

// How a search treats what is not a tag: `Step` reads the text as a parser does (markup
// stepped over, tags read whole, so `from` must not stand inside a tag or construct);
// `Everywhere` finds the tag wherever it is written, inside comments and values too, for
// checks where seeing too much only ever makes them stricter.
enum class Reach { Step, Everywhere };

// The next start tag (with `closing`, end tag) named `name`, at or after `from`.
std::optional<Tag> find_tag(std::string_view text, std::string_view name, std::size_t from, bool closing,
                            Case letter_case = Case::Any, Reach reach = Reach::Step);

struct Element {
  std::size_t begin = 0;          // the "<" of the start tag
  std::size_t content_begin = 0;  // one past the start tag
  std::size_t content_end = 0;    // the "<" of the end tag
  std::size_t end = 0;            // one past the end tag
};

// The next element named `name` at or after `from` that has content: a start tag and the
// nearest following end tag of that name. Self-closing tags are passed over; nothing when no
// such element follows.
std::optional<Element> find_element(std::string_view text, std::string_view name, std::size_t from,
                                    Case letter_case = Case::Any);

}  // namespace tally_agent::xml_scan
