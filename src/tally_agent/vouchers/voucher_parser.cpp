/*
 * Turns a voucher answer in XML into voucher records. parse_vouchers_xml cleans the text, loads
 * it, refuses it unless it holds exactly one top-level element, then walks the tree and hands each
 * VOUCHER element to parse_single_voucher, which fills a record through the small readers above
 * it. Load faults travel as optional text, where no value means success. The pugixml nodes passed
 * around are light handles into the document, so they must not be used after it is gone.
 */
#include "tally_agent/vouchers/voucher_parser.hpp"

#include <cstring>

#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent::vouchers {
namespace {

// Fragment mode keeps text that stands outside the top-level element, so the checks below
// can refuse it; embedded character data stores an element's own text in the element
// itself, which halves the node count of Tally's exports.
constexpr unsigned kAnswerParseOptions = pugi::parse_default | pugi::parse_fragment | pugi::parse_embed_pcdata;

// Gives the fault text, or nothing when the document holds exactly one top-level element. The
// offset counts within the text handed to pugixml, which for parse_vouchers_xml is the sanitized
// copy and not the raw answer.
std::optional<std::string> judge(const pugi::xml_parse_result& result, const pugi::xml_document& doc) {
  if (!result) {
    return std::string(result.description()) + " at offset " + std::to_string(result.offset);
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
  // Fragment mode lets pugixml report success for a document without any element, so this case has
  // to be caught here.
  if (elements == 0) return std::string("no document element found");
  if (elements > 1) return std::string("more than one document element");
  return std::nullopt;
}

bool is_blank(std::string_view text) {
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

// With no children, or an element as the first one, the embedded value is the whole text and
// nothing needs joining; otherwise element_text joins the pieces. A null node has an empty value,
// so callers may pass a field that was not found.
std::string own_text(const pugi::xml_node& node) {
  const pugi::xml_node child = node.first_child();
  if (!child || child.type() == pugi::node_element) return trim_text(node.value());
  return trim_text(element_text(node));
}

double own_float(const pugi::xml_node& node) {
  if (!node) return 0.0;
  return _safe_float(std::string_view(own_text(node)));
}

std::int64_t own_int(const pugi::xml_node& node) {
  if (!node) return 0;
  return _safe_int(std::string_view(own_text(node)));
}

bool named(const pugi::xml_node& node, const char* name) { return std::strcmp(node.name(), name) == 0; }

// The first direct child of each wanted name, found in one walk over the children.
template <std::size_t N>
void first_children(const pugi::xml_node& parent, const char* const (&names)[N], pugi::xml_node (&found)[N]) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    for (std::size_t i = 0; i < N; ++i) {
      // A filled slot is never overwritten, so with two AMOUNT children the first one counts. The
      // caller must therefore pass slots that are still null.
      if (!found[i] && named(child, names[i])) {
        found[i] = child;
        break;
      }
    }
  }
}

BillAllocation read_bill(const pugi::xml_node& line) {
  // The positions in kNames are the indexes into f below; adding or moving a name means
  // renumbering the reads.
  static constexpr const char* kNames[] = {"NAME", "BILLTYPE", "AMOUNT", "BILLCREDITPERIOD"};
  pugi::xml_node f[4];
  first_children(line, kNames, f);
  BillAllocation bill;
  bill.name = own_text(f[0]);
  bill.bill_type = own_text(f[1]);
  bill.amount = own_float(f[2]);
  bill.credit_period = own_text(f[3]);
  return bill;
}

InventoryEntry read_inventory(const pugi::xml_node& line) {
  static constexpr const char* kNames[] = {"STOCKITEMNAME", "RATE", "AMOUNT", "ACTUALQTY", "BILLEDQTY"};
  pugi::xml_node f[5];
  first_children(line, kNames, f);
  InventoryEntry entry;
  entry.stock_item_name = own_text(f[0]);
  entry.rate = own_float(f[1]);
  entry.amount = own_float(f[2]);
  entry.actual_qty = own_text(f[3]);
  entry.billed_qty = own_text(f[4]);
  return entry;
}

// Appends the ledger line to `record`, or counts it as a placeholder (no name, no amount,
// no bill allocation) and leaves it out.
void read_ledger_line(const pugi::xml_node& line, VoucherRecord& record) {
  pugi::xml_node name_node, amount_node, deemed_node, party_node;
  // Set by the presence of a BILLALLOCATIONS.LIST element alone, before its content is read; the
  // second walk runs only when there is one.
  bool has_bills = false;
  for (pugi::xml_node child = line.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const char* name = child.name();
    if (!name_node && std::strcmp(name, "LEDGERNAME") == 0) name_node = child;
    else if (!amount_node && std::strcmp(name, "AMOUNT") == 0) amount_node = child;
    else if (!deemed_node && std::strcmp(name, "ISDEEMEDPOSITIVE") == 0) deemed_node = child;
    else if (!party_node && std::strcmp(name, "ISPARTYLEDGER") == 0) party_node = child;
    else if (std::strcmp(name, "BILLALLOCATIONS.LIST") == 0) has_bills = true;
  }
  LedgerEntry entry;
  entry.amount = own_float(amount_node);
  entry.ledger_name = own_text(name_node);
  if (entry.ledger_name.empty() && entry.amount == 0.0 && !has_bills) {
    ++record.empty_placeholder_lines_dropped;
    return;
  }
  entry.is_deemed_positive = own_text(deemed_node);
  entry.is_party_ledger = own_text(party_node);
  if (has_bills) {
    for (pugi::xml_node child = line.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element || !named(child, "BILLALLOCATIONS.LIST")) continue;
      BillAllocation bill = read_bill(child);
      // Blank allocations are skipped; a credit period on its own does not keep one.
      if (bill.name.empty() && bill.bill_type.empty() && bill.amount == 0.0) continue;
      entry.bill_allocations.push_back(std::move(bill));
    }
  }
  // Amounts are summed as read, so those of opposite sign cancel out. Lines dropped as
  // placeholders have returned before this point.
  record.total_amount += entry.amount;
  record.ledger_entries.push_back(std::move(entry));
}

}  // namespace

// Joins the embedded value with the text and CDATA children up to the first child element; text
// after that element is ignored. For "ab", a CDATA section "c" and then "d", the value holds "ab",
// the children add the rest, and the result is "abcd".
std::string element_text(const pugi::xml_node& node) {
  std::string text(node.value());
  for (pugi::xml_node child = node.first_child(); child && child.type() != pugi::node_element;
       child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text.append(child.value());
  return text;
}

// pugixml parses inside `buffer`, rewriting it, and the nodes point into it: the buffer must
// outlive `doc` and stay unchanged while the document is in use.
std::optional<std::string> load_answer_in_place(pugi::xml_document& doc, std::string& buffer) {
  const auto result = doc.load_buffer_inplace(buffer.data(), buffer.size(), kAnswerParseOptions, pugi::encoding_utf8);
  return judge(result, doc);
}

// Here pugixml works on its own copy, so `text` may go away after the call.
std::optional<std::string> load_answer(pugi::xml_document& doc, std::string_view text) {
  const auto result = doc.load_buffer(text.data(), text.size(), kAnswerParseOptions, pugi::encoding_utf8);
  return judge(result, doc);
}

VoucherRecord parse_single_voucher(const pugi::xml_node& voucher, std::string_view company) {
  static constexpr const char* kNames[] = {"GUID", "MASTERID", "ALTERID", "DATE", "VOUCHERTYPENAME",
                                           "VOUCHERNUMBER", "ISCANCELLED", "ISOPTIONAL", "ISDELETED",
                                           "PARTYLEDGERNAME", "REFERENCE", "NARRATION"};
  pugi::xml_node f[12];
  VoucherRecord record;
  record.company = std::string(company);
  for (pugi::xml_node child = voucher.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const char* name = child.name();
    // The list elements repeat, so they are taken in document order before the lookup below, which
    // keeps just the first child of a name.
    if (std::strcmp(name, "ALLLEDGERENTRIES.LIST") == 0) {
      read_ledger_line(child, record);
      continue;
    }
    if (std::strcmp(name, "INVENTORYENTRIES.LIST") == 0) {
      record.inventory_entries.push_back(read_inventory(child));
      continue;
    }
    for (std::size_t i = 0; i < 12; ++i) {
      if (!f[i] && std::strcmp(name, kNames[i]) == 0) {
        f[i] = child;
        break;
      }
    }
  }
  record.guid = own_text(f[0]);
  record.master_id = own_int(f[1]);
  record.alter_id = own_int(f[2]);
  // A missing or empty DATE leaves the record's date at its default instead of passing empty text
  // to the conversion.
  if (f[3]) {
    const std::string date = own_text(f[3]);
    if (!date.empty()) record.date = _iso_date_from_tally(date);
  }
  record.voucher_type = own_text(f[4]);
  record.voucher_number = own_text(f[5]);
  record.is_cancelled = own_text(f[6]);
  record.is_optional = own_text(f[7]);
  record.is_deleted = own_text(f[8]);
  record.party_ledger_name = own_text(f[9]);
  record.reference = own_text(f[10]);
  record.narration = own_text(f[11]);
  return record;
}

// A blank answer gives no vouchers and no error, while a load fault sets `error` and leaves the
// list empty, so callers can tell the two apart.
VoucherParseResult parse_vouchers_xml(std::string_view answer, std::string_view company, bool include_non_posted) {
  VoucherParseResult out;
  if (is_blank(answer)) return out;
  // Declared before `doc` so that it is destroyed after it; the document's strings live in this
  // buffer.
  std::string buffer = sanitize_xml(answer);
  pugi::xml_document doc;
  if (auto fault = load_answer_in_place(doc, buffer)) {
    log::get_logger("TallyClient").error("voucher XML parse failed: %s", *fault);
    out.error = "Invalid XML from Tally: " + *fault;
    return out;
  }
  // Depth-first walk over every node: a VOUCHER may stand at any depth.
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element && named(node, "VOUCHER")) {
      VoucherRecord record = parse_single_voucher(node, company);
      // Empty shells are dropped whatever the caller asks for; include_non_posted lifts only the
      // second test.
      if (!is_empty_voucher_shell(record) && (include_non_posted || !is_non_posted_voucher(record)))
        out.vouchers.push_back(std::move(record));
    }
    // Children are entered even below a VOUCHER, so one nested in another yields its own record.
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      continue;
    }
    // Climbs to the nearest ancestor with a next sibling. If A holds B and D, and B holds C, then
    // after C the climb stops at B and the walk goes on to D; after D it passes A, reaches the
    // document and ends with a null node.
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (node == doc) node = pugi::xml_node();
    }
    if (node) node = node.next_sibling();
  }
  return out;
}

}  // namespace tally_agent::vouchers
