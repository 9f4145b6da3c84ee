#include "tally_agent/tally/vouchers/voucher_parser.hpp"

#include <cstdint>
#include <cstring>

#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/vouchers/slim_report_scan.hpp"

namespace tally_agent::vouchers {
namespace {

// Most of an export's values start and end with a printable ASCII character, so they need
// no trimming; anything else goes through the full white-space rule.
std::string trimmed(std::string_view text) {
  const auto printable = [](char c) { return c > ' ' && c < 0x7F; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return std::string(text);
  return trim_text(text);
}

std::string own_text(const pugi::xml_node& node) {
  const pugi::xml_node child = node.first_child();
  if (!child || child.type() == pugi::node_element) return trimmed(node.value());
  return trimmed(element_text(node));
}

double own_float(const pugi::xml_node& node) {
  if (!node) return 0.0;
  return safe_float(std::string_view(own_text(node)));
}

std::int64_t own_int(const pugi::xml_node& node) {
  if (!node) return 0;
  return safe_int(std::string_view(own_text(node)));
}

// Character data has an empty name and the parse keeps no comments or processing
// instructions, so comparing names alone also tells elements from the rest.
bool named(const pugi::xml_node& node, const char* name) {
  const char* own = node.name();
  return own[0] == name[0] && std::strcmp(own, name) == 0;
}

// The first direct child of each wanted name, found in one walk over the children.
template <std::size_t N>
void first_children(const pugi::xml_node& parent, const char* const (&names)[N], pugi::xml_node (&found)[N]) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    const char* own = child.name();
    for (std::size_t i = 0; i < N; ++i) {
      if (!found[i] && own[0] == names[i][0] && std::strcmp(own, names[i]) == 0) {
        found[i] = child;
        break;
      }
    }
  }
}

BillAllocation read_bill(const pugi::xml_node& line) {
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
  bool has_bills = false;
  for (pugi::xml_node child = line.first_child(); child; child = child.next_sibling()) {
    const char* name = child.name();
    switch (name[0]) {
      case 'L':
        if (!name_node && std::strcmp(name, "LEDGERNAME") == 0) name_node = child;
        break;
      case 'A':
        if (!amount_node && std::strcmp(name, "AMOUNT") == 0) amount_node = child;
        break;
      case 'I':
        if (!deemed_node && std::strcmp(name, "ISDEEMEDPOSITIVE") == 0) deemed_node = child;
        else if (!party_node && std::strcmp(name, "ISPARTYLEDGER") == 0) party_node = child;
        break;
      case 'B':
        if (std::strcmp(name, "BILLALLOCATIONS.LIST") == 0) has_bills = true;
        break;
      default: break;
    }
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
      if (!named(child, "BILLALLOCATIONS.LIST")) continue;
      BillAllocation bill = read_bill(child);
      if (bill.name.empty() && bill.bill_type.empty() && bill.amount == 0.0) continue;
      entry.bill_allocations.push_back(std::move(bill));
    }
  }
  record.total_amount += entry.amount;
  record.ledger_entries.push_back(std::move(entry));
}

// Whether the subtree of `voucher` may hold another VOUCHER element, judged from the bytes
// it was parsed from in `buffer`: they run from its name to the first node after it in
// document order. Parsing in place ends names and texts with a NUL written over the byte
// after them (the "<" of a following tag included), so a nested voucher shows as "VOUCHER"
// between "<" or NUL and a blank, ">", "/" or NUL. Any doubt answers yes.
bool may_hold_voucher(const pugi::xml_node& voucher, const std::string& buffer) {
  const char* const first = buffer.data();
  const char* const last = first + buffer.size();
  const char* begin = voucher.name() + 7;
  const char* end = last;
  for (pugi::xml_node n = voucher; n; n = n.parent()) {
    if (const pugi::xml_node next = n.next_sibling()) {
      end = next.type() == pugi::node_element ? next.name() : next.value();
      break;
    }
  }
  if (begin <= first || begin > last || end < begin || end > last) return true;
  // Found by its H, which Tally's tag names use far less than the V of VOUCHERTYPENAME,
  // VCHTYPE, ISDEEMEDPOSITIVE and the like.
  const std::string_view span(begin, static_cast<std::size_t>(end - begin));
  for (std::size_t h = span.find('H', 4); h != std::string_view::npos; h = span.find('H', h + 1)) {
    const std::size_t pos = h - 4;
    if (span.compare(pos, 7, "VOUCHER") != 0) continue;
    const char before = begin[static_cast<std::ptrdiff_t>(pos) - 1];
    const char after = pos + 7 < span.size() ? span[pos + 7] : '\0';
    if ((before == '<' || before == '\0') &&
        (after == '\0' || after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\r' || after == '\n'))
      return true;
  }
  return false;
}

bool has_child_element(const pugi::xml_node& node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) return true;
  return false;
}

// Lines a voucher carries only under lists that are not read: ledger lines under
// LEDGERENTRIES.LIST with none under ALLLEDGERENTRIES.LIST, stock lines under
// ALLINVENTORYENTRIES.LIST with none under INVENTORYENTRIES.LIST.
struct UnreadLines {
  bool ledger = false;
  bool inventory = false;
};

VoucherRecord read_voucher(const pugi::xml_node& voucher, std::string_view company, UnreadLines& unread) {
  enum { kGuid, kMasterId, kAlterId, kDate, kType, kNumber, kCancelled, kOptional, kDeleted, kParty, kReference,
         kNarration, kFields };
  pugi::xml_node f[kFields];
  VoucherRecord record;
  record.company = std::string(company);
  const auto take = [&f](int field, const pugi::xml_node& node, const char* name, const char* wanted) {
    if (!f[field] && std::strcmp(name, wanted) == 0) f[field] = node;
  };
  // A full export carries a hundred or so children per voucher; the first letter picks the
  // few names worth comparing.
  for (pugi::xml_node child = voucher.first_child(); child; child = child.next_sibling()) {
    const char* name = child.name();
    switch (name[0]) {
      case 'A':
        if (std::strcmp(name, "ALLLEDGERENTRIES.LIST") == 0) read_ledger_line(child, record);
        else if (std::strcmp(name, "ALLINVENTORYENTRIES.LIST") == 0) unread.inventory |= has_child_element(child);
        else take(kAlterId, child, name, "ALTERID");
        break;
      case 'L':
        if (std::strcmp(name, "LEDGERENTRIES.LIST") == 0) unread.ledger |= has_child_element(child);
        break;
      case 'D': take(kDate, child, name, "DATE"); break;
      case 'G': take(kGuid, child, name, "GUID"); break;
      case 'I':
        if (std::strcmp(name, "INVENTORYENTRIES.LIST") == 0) record.inventory_entries.push_back(read_inventory(child));
        else if (name[1] == 'S') {
          take(kCancelled, child, name, "ISCANCELLED");
          take(kOptional, child, name, "ISOPTIONAL");
          take(kDeleted, child, name, "ISDELETED");
        }
        break;
      case 'M': take(kMasterId, child, name, "MASTERID"); break;
      case 'N': take(kNarration, child, name, "NARRATION"); break;
      case 'P': take(kParty, child, name, "PARTYLEDGERNAME"); break;
      case 'R': take(kReference, child, name, "REFERENCE"); break;
      case 'V':
        take(kType, child, name, "VOUCHERTYPENAME");
        take(kNumber, child, name, "VOUCHERNUMBER");
        break;
      default: break;
    }
  }
  record.guid = own_text(f[kGuid]);
  record.master_id = own_int(f[kMasterId]);
  record.alter_id = own_int(f[kAlterId]);
  if (f[kDate]) {
    const std::string date = own_text(f[kDate]);
    if (!date.empty()) record.date = iso_date_from_tally(date);
  }
  record.voucher_type = own_text(f[kType]);
  record.voucher_number = own_text(f[kNumber]);
  record.is_cancelled = own_text(f[kCancelled]);
  record.is_optional = own_text(f[kOptional]);
  record.is_deleted = own_text(f[kDeleted]);
  record.party_ledger_name = own_text(f[kParty]);
  record.reference = own_text(f[kReference]);
  record.narration = own_text(f[kNarration]);
  if (!record.ledger_entries.empty()) unread.ledger = false;
  if (!record.inventory_entries.empty()) unread.inventory = false;
  return record;
}

}  // namespace

VoucherRecord parse_single_voucher(const pugi::xml_node& voucher, std::string_view company) {
  UnreadLines unread;
  return read_voucher(voucher, company, unread);
}

VoucherParseResult parse_vouchers_xml(std::string_view answer, std::string_view company, bool include_non_posted) {
  VoucherParseResult out;
  if (slim_scan::trim_blanks(answer).empty()) return out;
  std::string buffer = sanitize_xml(answer);
  pugi::xml_document doc;
  if (auto fault = load_answer_in_place(doc, buffer)) {
    log::get_logger("TallyClient").error("voucher XML parse failed: %s", *fault);
    out.error = std::string("Invalid XML from Tally: ").append(*fault);
    return out;
  }
  // Depth-first walk: a VOUCHER may stand at any depth, even inside another one, but the
  // inside of a voucher is walked only when its text may hold one.
  std::int64_t unread_ledger = 0, unread_inventory = 0, unread_vouchers = 0;
  pugi::xml_node node = doc.first_child();
  while (node) {
    bool descend = true;
    if (named(node, "VOUCHER")) {
      UnreadLines unread;
      VoucherRecord record = read_voucher(node, company, unread);
      if (!is_empty_voucher_shell(record) && (include_non_posted || !is_non_posted_voucher(record))) {
        out.vouchers.push_back(std::move(record));
        unread_ledger += unread.ledger;
        unread_inventory += unread.inventory;
        unread_vouchers += unread.ledger || unread.inventory;
      }
      descend = may_hold_voucher(node, buffer);
    }
    if (pugi::xml_node child = descend ? node.first_child() : pugi::xml_node()) {
      node = child;
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (node == doc) node = pugi::xml_node();
    }
    if (node) node = node.next_sibling();
  }
  // Such vouchers leave here without those lines; one line per read says how many, so none
  // reaches the cloud unseen.
  if (unread_vouchers > 0) {
    log::get_logger("TallyClient")
        .warning("VOUCHER_LINES_NOT_READ company=%r vouchers=%d ledger_lines_only_in_LEDGERENTRIES.LIST=%d "
                 "inventory_lines_only_in_ALLINVENTORYENTRIES.LIST=%d — those lines are not read; these vouchers "
                 "are recorded without them",
                 company, unread_vouchers, unread_ledger, unread_inventory);
  }
  return out;
}

}  // namespace tally_agent::vouchers
