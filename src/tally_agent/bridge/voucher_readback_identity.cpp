/*
 * Reads a posted voucher's identity out of its Import XML, turns it into a Tally lookup formula,
 * and decides whether a voucher Tally returned is that one. The steps share no state beyond the
 * VoucherOwnIdentity passed between them. Its type, number and date are filled together or not at
 * all, and the later steps rely on this, because the natural key is tested by the type alone. The
 * formula carries no date, so the date is compared only when a returned voucher is matched.
 */
#include "tally_agent/bridge/voucher_readback_identity.hpp"

#include <pugixml.hpp>

#include "tally_agent/bridge/master_write_journal.hpp"
#include "tally_agent/bridge/readback_checks.hpp"
#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/xml_answer.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;

std::string own_text(const pugi::xml_node& parent, const char* name) {
  return trim_text(element_text(parent.child(name)));
}

ordered_json text_or_null(const std::string& text) { return text.empty() ? ordered_json() : ordered_json(text); }

}  // namespace

std::string date_without_hyphens(std::string_view date) {
  std::string out;
  for (const char c : date) {
    if (c != '-') out += c;
  }
  return out;
}

ordered_json VoucherOwnIdentity::to_json() const {
  return ordered_json{{"guid", text_or_null(guid)},
                      {"voucher_type", text_or_null(voucher_type)},
                      {"voucher_number", text_or_null(voucher_number)},
                      {"date", text_or_null(date)}};
}

std::optional<VoucherOwnIdentity> voucher_identity_from_import(std::string_view import_xml) {
  pugi::xml_document doc;
  if (load_clean_answer(doc, import_xml)) return std::nullopt;
  pugi::xml_node voucher;
  int count = 0;
  // Only the first VOUCHER is kept but the count goes on, so an Import with two gives 2 and no
  // identity, not a guess at the first.
  walk_elements(doc.document_element(), [&](const pugi::xml_node& node) {
    if (std::string_view(node.name()) != "VOUCHER") return false;
    if (count++ == 0) voucher = node;
    return false;
  });
  if (count != 1) return std::nullopt;

  VoucherOwnIdentity identity;
  std::string guid = own_text(voucher, "GUID");
  if (guid.empty()) guid = trim_text(voucher.attribute("REMOTEID").value());
  // An unusable GUID is dropped without failing the call; the natural key below can still carry
  // the identity.
  if (plain_guid(guid)) identity.guid = guid;

  std::string type = trim_text(voucher.attribute("VCHTYPE").value());
  if (type.empty()) type = own_text(voucher, "VOUCHERTYPENAME");
  const std::string number = own_text(voucher, "VOUCHERNUMBER");
  const std::string date = own_text(voucher, "DATE");
  // One missing or unusable part drops all three, so a number is not kept without its date.
  if (!type.empty() && !number.empty() && plain_quoted_name(type) && plain_quoted_name(number) &&
      parse_yyyymmdd(date)) {
    identity.voucher_type = type;
    identity.voucher_number = number;
    identity.date = date;
  }
  if (!identity.usable()) return std::nullopt;
  return identity;
}

std::string own_identity_filter(const VoucherOwnIdentity& identity) {
  std::string filter;
  if (!identity.guid.empty()) filter = "$GUID = \"" + xml_escape(identity.guid) + "\"";
  if (identity.has_natural_key()) {
    // With GUID ab-1, type Sales and number 12 the result is $GUID = "ab-1" OR ($VOUCHERTYPENAME =
    // "Sales" AND $VOUCHERNUMBER = "12").
    if (!filter.empty()) filter += " OR ";
    filter += "($VOUCHERTYPENAME = \"" + xml_escape(identity.voucher_type) + "\" AND $VOUCHERNUMBER = \"" +
              xml_escape(identity.voucher_number) + "\")";
  }
  return filter;
}

bool names_voucher(const VoucherOwnIdentity& identity, const vouchers::VoucherRecord& voucher) {
  namespace mj = master_write_journal;
  // An equal GUID settles the match alone. A different one does not rule the voucher out; the
  // natural key is still tried.
  if (!identity.guid.empty() && identity.guid == trim_text(voucher.guid)) return true;
  return identity.has_natural_key() &&
         mj::canonical_text(std::string_view(identity.voucher_type)) ==
             mj::canonical_text(std::string_view(voucher.voucher_type)) &&
         mj::canonical_text(std::string_view(identity.voucher_number)) ==
             mj::canonical_text(std::string_view(voucher.voucher_number)) &&
         identity.date == date_without_hyphens(voucher.date.value_or(""));
}

}  // namespace tally_agent
