#include "tally_agent/common/xml_answer.hpp"

#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {
namespace {

// Fragment mode keeps text that stands outside the top-level element, so the checks below
// can refuse it; embedded character data stores an element's own text in the element
// itself, which halves the node count of Tally's exports.
constexpr unsigned kAnswerParseOptions = pugi::parse_default | pugi::parse_fragment | pugi::parse_embed_pcdata;

std::optional<std::string> judge(const pugi::xml_parse_result& result, const pugi::xml_document& doc) {
  if (!result) {
    return std::string(result.description()).append(" at offset ").append(std::to_string(result.offset));
  }
  int elements = 0;
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
    switch (node.type()) {
      case pugi::node_element:
        ++elements;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        return std::string("text outside the document element");
      default:
        break;
    }
  }
  if (elements == 0) return std::string("no document element found");
  if (elements > 1) return std::string("more than one document element");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> load_answer_in_place(pugi::xml_document& doc, std::string& buffer) {
  // In fragment mode an in-place parse drops the last character of text that ends the buffer
  // unless a terminator is part of it, so "</ENVELOPE>." would pass as one clean envelope.
  buffer.push_back('\0');
  const auto result = doc.load_buffer_inplace(buffer.data(), buffer.size(), kAnswerParseOptions, pugi::encoding_utf8);
  return judge(result, doc);
}

std::optional<std::string> load_answer(pugi::xml_document& doc, std::string_view text) {
  const auto result = doc.load_buffer(text.data(), text.size(), kAnswerParseOptions, pugi::encoding_utf8);
  return judge(result, doc);
}

std::optional<std::string> load_clean_answer(pugi::xml_document& doc, std::string_view answer) {
  return load_answer(doc, sanitize_xml(answer));
}

std::string element_text(const pugi::xml_node& node) {
  std::string text(node.value());
  for (pugi::xml_node child = node.first_child(); child && child.type() != pugi::node_element;
       child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text.append(child.value());
  return text;
}

}  // namespace tally_agent
