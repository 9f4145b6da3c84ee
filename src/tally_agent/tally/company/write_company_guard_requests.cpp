// Reading and rewriting the request text itself: its kind, the companies it names, and the
// placing of a target company. Requests can be large, so these scan the raw text (as an XML
// parser reads it) rather than parse it, and a rewrite leaves every other byte as it came.
#include "tally_agent/common/html_entities.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/xml_scan.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"

namespace tally_agent {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool istarts_with(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != lower(word[i])) return false;
  return true;
}

using xml_scan::Tag;

std::optional<Tag> find_tag(std::string_view text, std::string_view name, std::size_t from, bool closing) {
  return xml_scan::find_tag(text, name, from, closing);
}

// The element content as Tally reads it: CDATA sections unwrapped, comments dropped, other
// text decoded. Any other markup is kept as written, so the value can match no company.
std::string content_text(std::string_view content) {
  std::string out;
  std::size_t i = 0;
  while (i < content.size()) {
    const std::size_t lt = content.find('<', i);
    const std::size_t stop = lt == std::string_view::npos ? content.size() : lt;
    out += decode_html_references(content.substr(i, stop - i));
    if (lt == std::string_view::npos) break;
    if (istarts_with(content, lt, "<![CDATA[")) {
      const std::size_t close = content.find("]]>", lt + 9);
      const std::size_t data_end = close == std::string_view::npos ? content.size() : close;
      out.append(content.substr(lt + 9, data_end - lt - 9));
      i = close == std::string_view::npos ? content.size() : close + 3;
    } else if (istarts_with(content, lt, "<!--")) {
      const std::size_t after = xml_scan::markup_end(content, lt);
      i = after == std::string_view::npos ? content.size() : after;
    } else {
      out.push_back('<');
      i = lt + 1;
    }
  }
  return out;
}

std::string target_element(std::string_view company) {
  return "<SVCURRENTCOMPANY>" + xml_escape(company) + "</SVCURRENTCOMPANY>";
}

// Puts `inner` inside the element whose start tag is `tag`: after a start tag, or, for a
// self-closing one, by opening and closing it around `inner`.
std::string insert_into(std::string_view request, const Tag& tag, std::string_view inner) {
  std::string out(request.substr(0, tag.self_closing ? tag.begin : tag.end));
  if (tag.self_closing) {
    // Keep the tag's attributes: "<NAME attrs/>" becomes "<NAME attrs>inner</NAME>".
    std::string_view open = request.substr(tag.begin, tag.end - tag.begin - 2);
    while (!open.empty() && (open.back() == ' ' || open.back() == '\t' || open.back() == '\r' || open.back() == '\n'))
      open.remove_suffix(1);
    // The end tag repeats the name as written: the tag was found in any letter case, and an
    // end tag in another case would not close it.
    std::size_t name_end = 1;
    while (name_end < open.size() && open[name_end] != ' ' && open[name_end] != '\t' && open[name_end] != '\r' &&
           open[name_end] != '\n')
      ++name_end;
    out.append(open).append(">").append(inner).append("</").append(open.substr(1, name_end - 1)).append(">");
  } else {
    out.append(inner);
  }
  out.append(request.substr(tag.end));
  return out;
}

}  // namespace

std::string_view request_kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::WRITE: return "WRITE";
    case RequestKind::READ: return "READ";
    case RequestKind::UNKNOWN: return "UNKNOWN";
    case RequestKind::NOT_A_TALLY_REQUEST: return "NOT_A_TALLY_REQUEST";
  }
  return "UNKNOWN";
}

RequestKind classify_request(std::string_view request) {
  // Comments are not stepped over here: a TALLYREQUEST that only looks hidden still counts,
  // which can only make a request more of a write, never less.
  bool any = false, any_import = false, all_export = true;
  std::size_t from = 0;
  while (auto open = xml_scan::find_tag(request, "TALLYREQUEST", from, false, xml_scan::Case::Any,
                                        xml_scan::Reach::Everywhere)) {
    any = true;
    if (open->self_closing) {
      all_export = false;
      from = open->end;
      continue;
    }
    const auto close = xml_scan::find_tag(request, "TALLYREQUEST", open->end, true, xml_scan::Case::Any,
                                          xml_scan::Reach::Everywhere);
    if (!close) {
      all_export = false;
      break;
    }
    const std::string_view content = request.substr(open->end, close->begin - open->end);
    if (content.find('<') != std::string_view::npos) {
      // CDATA, a comment or a nested element: Tally may still read an import out of it.
      all_export = false;
    } else {
      std::string value = trim_text(content);
      for (char& c : value) c = lower(c);
      if (value.rfind("import", 0) == 0) any_import = true;
      if (value != "export") all_export = false;
    }
    from = close->end;
  }
  if (!any) return RequestKind::NOT_A_TALLY_REQUEST;
  if (any_import) return RequestKind::WRITE;
  if (all_export) return RequestKind::READ;
  return RequestKind::UNKNOWN;
}

bool is_write(std::string_view request) {
  const RequestKind kind = classify_request(request);
  return kind == RequestKind::WRITE || kind == RequestKind::UNKNOWN;
}

bool has_document_type(std::string_view request) {
  return ascii_lower(request).find("<!doctype") != std::string::npos;
}

std::vector<std::string> target_companies(std::string_view request) {
  std::vector<std::string> names;
  std::size_t from = 0;
  while (auto open = find_tag(request, "SVCURRENTCOMPANY", from, false)) {
    if (open->self_closing) {
      from = open->end;
      continue;
    }
    const auto close = find_tag(request, "SVCURRENTCOMPANY", open->end, true);
    if (!close) break;
    std::string name = trim_text(content_text(request.substr(open->end, close->begin - open->end)));
    if (!name.empty()) names.push_back(std::move(name));
    from = close->end;
  }
  return names;
}

TargetPlacement with_target_company(std::string_view request, std::string_view company) {
  std::size_t data_at = request.size();
  if (auto t = find_tag(request, "REQUESTDATA", 0, false)) data_at = std::min(data_at, t->begin);
  const auto data_tag = find_tag(request, "DATA", 0, false);
  if (data_tag) data_at = std::min(data_at, data_tag->begin);

  const std::string element = target_element(company);
  TargetPlacement placed;
  if (auto statics = find_tag(request, "STATICVARIABLES", 0, false); statics && statics->begin < data_at) {
    placed.request = insert_into(request, *statics, element);
    return placed;
  }
  const std::string statics_block = "<STATICVARIABLES>" + element + "</STATICVARIABLES>";
  if (auto desc_end = find_tag(request, "REQUESTDESC", 0, true); desc_end && desc_end->begin < data_at) {
    placed.request = std::string(request.substr(0, desc_end->begin)) + statics_block +
                     std::string(request.substr(desc_end->begin));
    return placed;
  }
  if (auto desc = find_tag(request, "DESC", 0, false); desc && desc->begin < data_at) {
    placed.request = insert_into(request, *desc, statics_block);
    return placed;
  }
  if (auto body = find_tag(request, "BODY", 0, false); body && data_tag && body->end <= data_tag->begin) {
    placed.request = insert_into(request, *body, "<DESC>" + statics_block + "</DESC>");
    return placed;
  }
  placed.error = std::string(NO_REQUEST_DESCRIPTION);
  return placed;
}

}  // namespace tally_agent
