/*
 * Reads master data such as ledgers, groups, units and stock items from Tally and maps the XML
 * elements to JSON records. List reads run through try_list_read, parse_master_list and
 * list_record; a single master runs through get_master_detail, parse_master_detail and
 * detail_record. In both paths errors are logged and turned into an empty result, while the
 * parsers themselves let exceptions out. read_list keeps a failed read apart from an empty list,
 * which the get_ list methods do not. The alter id and the bill-wise flags have requests of their
 * own.
 */
#include "tally_agent/tally/tally_masters.hpp"

#include <exception>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/masters/master_requests.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_read_xml.hpp"

namespace tally_agent {

namespace {

using ordered_json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("TallyClient"); }

// get_master_detail fills {company}. The request has no filter on a master's name, so the answer
// covers the type's collection and parse_master_detail picks the wanted element. The ID in the
// header has to equal the COLLECTION name, as that is how Tally finds the inline definition. The
// FETCH names come back as the upper-case tags that detail_record reads, so change both together.
const char* const kDeepLedger =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>HVRLedgerDetail</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>"
    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"HVRLedgerDetail\"><TYPE>Ledger</TYPE>"
    "<FETCH>Name</FETCH><FETCH>Parent</FETCH><FETCH>GSTIN</FETCH><FETCH>IncomeTaxNumber</FETCH>"
    "<FETCH>LedStateName</FETCH><FETCH>GSTRegistrationType</FETCH><FETCH>IsCostCentresOn</FETCH>"
    "<FETCH>IsInventoryOn</FETCH><FETCH>ClosingBalance</FETCH><FETCH>GUID</FETCH>"
    "</COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
const char* const kDeepStockItem =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>HVRStockItemDetail</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>"
    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"HVRStockItemDetail\"><TYPE>StockItem</TYPE>"
    "<FETCH>Name</FETCH><FETCH>Parent</FETCH><FETCH>BaseUnits</FETCH><FETCH>GSTHSNCode</FETCH><FETCH>GSTRate</FETCH>"
    "<FETCH>Taxability</FETCH><FETCH>CostingMethod</FETCH><FETCH>GUID</FETCH>"
    "</COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
const char* const kDeepVoucherType =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>HVRVchTypeDetail</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>"
    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"HVRVchTypeDetail\"><TYPE>VoucherType</TYPE>"
    "<FETCH>Name</FETCH><FETCH>Parent</FETCH><FETCH>NumberingMethod</FETCH><FETCH>PreventDuplicate</FETCH>"
    "<FETCH>Prefix</FETCH><FETCH>Suffix</FETCH><FETCH>GUID</FETCH>"
    "</COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
const char* const kDeepGroup =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>HVRGroupDetail</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>"
    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"HVRGroupDetail\"><TYPE>Group</TYPE>"
    "<FETCH>Name</FETCH><FETCH>Parent</FETCH><FETCH>IsSubLedger</FETCH><FETCH>GUID</FETCH>"
    "</COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";

// Blank text counts as missing, which the fallbacks and null values below build on. A value that
// is not blank is returned untrimmed.
std::optional<std::string> text(const pugi::xml_node& node, std::string_view tag) {
  auto value = xml_text(node, tag);
  if (value && trim_text(*value).empty()) return std::nullopt;
  return value;
}

// A missing tag gives null, so the key still appears in the record.
ordered_json jtext(const pugi::xml_node& node, std::string_view tag) {
  const auto v = text(node, tag);
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Takes tag a unless it is missing or blank, then b, then null. An empty INCOMETAXNUMBER therefore
// does not hide a filled PANNO.
ordered_json jfirst(const pugi::xml_node& node, std::string_view a, std::string_view b) {
  if (auto v = text(node, a)) return *v;
  return jtext(node, b);
}

// Has three outcomes: true, false, and nothing when the tag is missing or blank. Callers must not
// read nothing as false.
std::optional<bool> boolean(const pugi::xml_node& node, std::string_view tag) {
  const auto v = text(node, tag);
  return xml_bool(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

ordered_json jbool(const pugi::xml_node& node, std::string_view tag) {
  const auto b = boolean(node, tag);
  return b ? ordered_json(*b) : ordered_json(nullptr);
}

// A missing or blank tag gives 0.0, which looks the same as a real zero. Records that need the
// difference carry a separate _available flag taken from text().
double number(const pugi::xml_node& node, std::string_view tag) {
  const auto v = text(node, tag);
  return safe_float(v ? std::optional<std::string_view>(*v) : std::nullopt, 0.0);
}

// Falls back to the NAME attribute and at last to an empty string, so a record named this way
// never has a null name, unlike one using jtext.
std::string name_or_attr(const pugi::xml_node& node) {
  if (auto v = text(node, "NAME")) return *v;
  return read_xml::attr_text(node, "NAME").value_or("");
}

// Maps one list element by its upper-case tag. Each inner pair starts with a string, which makes
// nlohmann::json build an object rather than an array. A tag without a branch of its own gets the
// name, parent and guid record at the end, so a new type with more fields needs its own branch.
ordered_json list_record(const pugi::xml_node& e, std::string_view tag) {
  if (tag == "GROUP") return {{"name", jtext(e, "NAME")}, {"parent", jtext(e, "PARENT")}, {"guid", jtext(e, "GUID")}};
  if (tag == "LEDGER") {
    // A ledger without OPENINGBALANCE gets opening_balance 0.0 and opening_balance_available
    // false; a real zero has the flag true. Readers should look at the flag before they trust a
    // zero.
    return {{"name", jtext(e, "NAME")},
            {"parent", jtext(e, "PARENT")},
            {"gstin", jtext(e, "GSTIN")},
            {"is_billwise_on", jbool(e, "ISBILLWISEON")},
            {"guid", jtext(e, "GUID")},
            {"opening_balance", number(e, "OPENINGBALANCE")},
            {"opening_balance_available", text(e, "OPENINGBALANCE").has_value()}};
  }
  if (tag == "UNIT") {
    return {{"name", jtext(e, "NAME")},
            {"is_simple", jbool(e, "ISSIMPLEUNIT")},
            {"symbol", jtext(e, "ORIGINALNAME")},
            {"decimal_places", jtext(e, "DECIMALPLACES")},
            {"guid", jtext(e, "GUID")}};
  }
  if (tag == "STOCKITEM") {
    return {{"name", jtext(e, "NAME")},
            {"unit", jtext(e, "BASEUNITS")},
            {"parent", jtext(e, "PARENT")},
            {"guid", jtext(e, "GUID")}};
  }
  if (tag == "CURRENCY") {
    return {{"name", name_or_attr(e)},
            {"formal_name", jtext(e, "FORMALNAME")},
            {"symbol", jtext(e, "ORIGINALNAME")},
            {"guid", jtext(e, "GUID")}};
  }
  // STOCKGROUP, GODOWN, VOUCHERTYPE
  return {{"name", name_or_attr(e)}, {"parent", jtext(e, "PARENT")}, {"guid", jtext(e, "GUID")}};
}

// Selects by master type as spelled in the API, such as "StockItem", and not by the upper-case tag
// that list_record takes.
ordered_json detail_record(const pugi::xml_node& e, std::string_view type) {
  if (type == "Ledger") {
    const auto inventory = boolean(e, "ISINVENTORYON");
    const auto affects = boolean(e, "AFFECTSSTOCK");
    // Stays null unless a tag settles it. ISINVENTORYON counts only when true; otherwise
    // AFFECTSSTOCK decides if present. "No" with AFFECTSSTOCK absent gives null, "No" with "Yes"
    // gives true, and absent with "No" gives false.
    ordered_json inventory_affected = nullptr;
    if (inventory && *inventory) inventory_affected = true;
    else if (affects) inventory_affected = *affects;
    // Here a missing balance becomes null, whereas the ledger list reports a missing opening
    // balance as 0.0. The flag is given in both records.
    const bool closing = text(e, "CLOSINGBALANCE").has_value();
    return {{"name", jtext(e, "NAME")},
            {"parent", jtext(e, "PARENT")},
            {"gstin", jtext(e, "GSTIN")},
            {"pan", jfirst(e, "INCOMETAXNUMBER", "PANNO")},
            {"state", jfirst(e, "LEDSTATENAME", "STATENAME")},
            {"registration_type", jtext(e, "GSTREGISTRATIONTYPE")},
            {"cost_centre_enabled", jbool(e, "ISCOSTCENTRESON")},
            {"inventory_affected", inventory_affected},
            {"closing_balance", closing ? ordered_json(number(e, "CLOSINGBALANCE")) : ordered_json(nullptr)},
            {"closing_balance_available", closing},
            {"guid", jtext(e, "GUID")}};
  }
  if (type == "StockItem") {
    return {{"name", jtext(e, "NAME")},
            {"parent", jtext(e, "PARENT")},
            {"unit", jtext(e, "BASEUNITS")},
            {"hsn", jfirst(e, "GSTHSNCODE", "HSNCODE")},
            {"gst_rate", jfirst(e, "GSTRATE", "RATEOFTAX")},
            {"taxability", jfirst(e, "TAXABILITY", "GSTTAXABILITY")},
            {"valuation_method", jtext(e, "COSTINGMETHOD")},
            {"guid", jtext(e, "GUID")}};
  }
  if (type == "VoucherType") {
    return {{"name", jtext(e, "NAME")},
            {"parent", jtext(e, "PARENT")},
            {"numbering_method", jtext(e, "NUMBERINGMETHOD")},
            {"prevent_duplicate", jbool(e, "PREVENTDUPLICATE")},
            {"prefix", jtext(e, "PREFIX")},
            {"suffix", jtext(e, "SUFFIX")},
            {"guid", jtext(e, "GUID")}};
  }
  // Serves "Group" and also any type not handled above, just as detail_tag falls back to GROUP.
  return {{"name", jtext(e, "NAME")},
          {"parent", jtext(e, "PARENT")},
          {"behaves_like_sub_ledger", jbool(e, "ISSUBLEDGER")},
          {"guid", jtext(e, "GUID")}};
}

// Has to stay in step with deep_master_template and detail_record. A type added only to the
// template would be searched for under GROUP here and come back as an empty object or a group's
// record.
std::string_view detail_tag(std::string_view type) {
  if (type == "Ledger") return "LEDGER";
  if (type == "StockItem") return "STOCKITEM";
  if (type == "VoucherType") return "VOUCHERTYPE";
  return "GROUP";
}

}  // namespace

// Has no {company} placeholder, so it is sent as it stands and the company is picked out of the
// answer afterwards. The fetched ALTMSTID is the counter name that parse_master_alter_id asks for.
const std::string_view XML_GET_MASTER_ALTER_ID =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>WexelMasterAlterId</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"WexelMasterAlterId\"><TYPE>Company</TYPE>"
    "<FETCH>NAME</FETCH><FETCH>ALTMSTID</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";

// Types outside these four give nothing, which get_master_detail turns into an empty object
// without sending a request. The views refer to string literals and stay valid for the whole run.
std::optional<std::string_view> deep_master_template(std::string_view master_type) {
  if (master_type == "Ledger") return kDeepLedger;
  if (master_type == "StockItem") return kDeepStockItem;
  if (master_type == "VoucherType") return kDeepVoucherType;
  if (master_type == "Group") return kDeepGroup;
  return std::nullopt;
}

// An empty answer gives an empty list without parsing. Text that does not parse throws, so direct
// callers need their own handler; try_list_read has one.
std::vector<MasterRecord> TallyMasters::parse_master_list(std::string_view answer, std::string_view tag) {
  std::vector<MasterRecord> out;
  if (answer.empty()) return out;
  pugi::xml_document doc;
  const pugi::xml_node root = TallyClient::safe_xml_root(answer, doc);
  for (const auto& e : read_xml::elements(root, tag)) out.push_back(list_record(e, tag));
  return out;
}

// Nothing means the list could not be read; an empty vector means Tally answered and held no such
// element. A caller that deletes local records missing from the list needs this difference, or a
// failed read would look like every master being gone.
std::optional<std::vector<MasterRecord>> TallyMasters::try_list_read(std::string_view list_template,
                                                                      const std::string& company, int timeout,
                                                                      bool pass_priority, std::string_view tag) {
  try {
    RequestArgs args;
    args.timeout = timeout;
    args.retries = 2;
    // A read that times out is not repeated, although retries is 2, so a slow list does not cost
    // its long timeout several times over.
    args.retry_on_timeout = false;
    // When pass_priority is false, the request keeps the default priority of RequestArgs.
    if (pass_priority) args.io_priority = TallyClient::P_MASTER_SYNC;
    const auto answer = client_.request(master_list_request(list_template, company), args);
    if (!answer || answer->empty()) return std::nullopt;
    return parse_master_list(*answer, tag);
  } catch (const std::exception& error) {
    logger().warning("Master list read %s failed company=%s err=%s", tag, company, error.what());
    return std::nullopt;
  }
}

std::vector<MasterRecord> TallyMasters::list_read(std::string_view list_template, const std::string& company,
                                                  int timeout, bool pass_priority, std::string_view tag) {
  // Merges failure with an empty list. Use read_list where the two must be told apart.
  return try_list_read(list_template, company, timeout, pass_priority, tag).value_or(std::vector<MasterRecord>{});
}

// Uses the same template, timeout and priority flag as the matching get_ method, so a change to
// one belongs in the other. An unknown type returns nothing, just like a failed read; stock groups
// and godowns fall in that class, although they have get_ methods.
std::optional<std::vector<MasterRecord>> TallyMasters::read_list(std::string_view master_type,
                                                                 const std::string& company) {
  if (master_type == "Group") return try_list_read(XML_GET_GROUPS, company, 30, true, "GROUP");
  if (master_type == "Ledger") return try_list_read(XML_GET_LEDGERS, company, 45, true, "LEDGER");
  if (master_type == "StockItem") return try_list_read(XML_GET_STOCK_ITEMS, company, 60, true, "STOCKITEM");
  if (master_type == "Unit") return try_list_read(XML_GET_UNITS, company, 30, true, "UNIT");
  if (master_type == "Currency") return try_list_read(XML_GET_CURRENCIES, company, 30, false, "CURRENCY");
  if (master_type == "VoucherType") return try_list_read(XML_GET_VOUCHER_TYPES, company, 30, true, "VOUCHERTYPE");
  return std::nullopt;
}

std::vector<MasterRecord> TallyMasters::get_groups(const std::string& company) {
  return list_read(XML_GET_GROUPS, company, 30, true, "GROUP");
}
std::vector<MasterRecord> TallyMasters::get_ledgers(const std::string& company) {
  return list_read(XML_GET_LEDGERS, company, 45, true, "LEDGER");
}
std::vector<MasterRecord> TallyMasters::get_units(const std::string& company) {
  return list_read(XML_GET_UNITS, company, 30, true, "UNIT");
}
std::vector<MasterRecord> TallyMasters::get_stock_items(const std::string& company) {
  return list_read(XML_GET_STOCK_ITEMS, company, 60, true, "STOCKITEM");
}
std::vector<MasterRecord> TallyMasters::get_stock_groups(const std::string& company) {
  return list_read(XML_GET_STOCK_GROUPS, company, 30, true, "STOCKGROUP");
}
std::vector<MasterRecord> TallyMasters::get_godowns(const std::string& company) {
  return list_read(XML_GET_GODOWNS, company, 30, false, "GODOWN");
}
std::vector<MasterRecord> TallyMasters::get_voucher_types(const std::string& company) {
  return list_read(XML_GET_VOUCHER_TYPES, company, 30, true, "VOUCHERTYPE");
}
std::vector<MasterRecord> TallyMasters::get_currencies(const std::string& company) {
  return list_read(XML_GET_CURRENCIES, company, 30, false, "CURRENCY");
}

// Maps ledger names to their bill-wise flag. An empty map can mean a failure, an empty answer or
// no ledgers. If a name occurs twice, the later element overwrites the earlier one.
std::map<std::string, std::optional<bool>> TallyMasters::fetch_ledgers_bw(const std::string& company) {
  std::map<std::string, std::optional<bool>> out;
  try {
    RequestArgs args;
    args.timeout = 30;
    args.retries = 2;
    const auto answer = client_.request(master_list_request(XML_GET_LEDGERS_BW, company), args);
    if (!answer || answer->empty()) return out;
    pugi::xml_document doc;
    const pugi::xml_node root = TallyClient::safe_xml_root(*answer, doc);
    std::vector<pugi::xml_node> ledgers;
    // Ledgers inside DATA take precedence; the whole tree is searched only when DATA yields none.
    // LEDGER elements elsewhere in an answer are thus ignored as long as DATA has some.
    for (const auto& data : read_xml::elements(root, "DATA")) {
      for (const auto& l : read_xml::elements(data, "LEDGER")) ledgers.push_back(l);
    }
    if (ledgers.empty()) ledgers = read_xml::elements(root, "LEDGER");
    for (const auto& l : ledgers) {
      const auto name = text(l, "NAME");
      if (!name) continue;
      // A ledger whose flag is missing still gets an entry with an empty value, so a reader can
      // tell "flag unknown" from "ledger not in the answer".
      out[*name] = boolean(l, "ISBILLWISEON");
    }
  } catch (const std::exception& error) {
    logger().warning("fetch_ledgers_bw failed company=%s err=%s", company, error.what());
    // Drops the entries gathered before the exception, so a partial map is not taken for the full
    // set.
    out.clear();
  }
  return out;
}

// Returns the first element whose normalized name equals the normalized request, so spellings that
// norm_name treats as equal match each other. No match gives an empty object; XML that does not
// parse throws.
MasterRecord TallyMasters::parse_master_detail(std::string_view answer, std::string_view master_type,
                                               std::string_view name) {
  pugi::xml_document doc;
  const pugi::xml_node root = TallyClient::safe_xml_root(answer, doc);
  const std::string wanted = norm_name(name);
  for (const auto& e : read_xml::elements(root, detail_tag(master_type))) {
    if (norm_name(name_or_attr(e)) == wanted) return detail_record(e, master_type);
  }
  return ordered_json::object();
}

// An unsupported type, a failed request, an empty answer and an unknown name all give an empty
// object. Only the exceptions are logged, so an empty result alone does not show which of them
// happened.
MasterRecord TallyMasters::get_master_detail(const std::string& company, const std::string& master_type,
                                             const std::string& name) {
  const auto tmpl = deep_master_template(master_type);
  if (!tmpl) return ordered_json::object();
  try {
    RequestArgs args;
    args.timeout = 45;
    args.retries = 2;
    // The company name goes into XML text. Unescaped, the ampersand in a name like "A & B" would
    // make the envelope malformed.
    const std::string escaped = xml_escape(company);
    const auto answer = client_.request(fill_placeholders(*tmpl, {{"company", escaped}}), args);
    if (!answer || answer->empty()) return ordered_json::object();
    return parse_master_detail(*answer, master_type, name);
  } catch (const std::exception& error) {
    logger().warning("get_master_detail failed company=%s type=%s err=%s", company, master_type, error.what());
    return ordered_json::object();
  }
}

std::optional<std::int64_t> TallyMasters::parse_master_alter_id(const std::optional<std::string>& answer,
                                                                std::string_view company) {
  // The counter reader is shared with TallyCompanies; only the tag name makes this the master
  // counter. It also receives an absent answer, so that case is settled there and not here.
  return TallyCompanies::parse_company_counter(answer, company, "ALTMSTID");
}

// The answer is declared outside the try block because only the request is guarded. An exception
// thrown while parsing would reach the caller, whereas a failed request is logged and gives
// nothing.
std::optional<std::int64_t> TallyMasters::get_master_alter_id(const std::string& company) {
  std::optional<std::string> answer;
  try {
    RequestArgs args;
    args.timeout = 15;
    args.retries = 1;
    answer = client_.request(XML_GET_MASTER_ALTER_ID, args);
  } catch (const std::exception& error) {
    logger().warning("MASTER_ALTER_ID unavailable for '%s': %s", company, error.what());
    return std::nullopt;
  }
  return parse_master_alter_id(answer, company);
}

}  // namespace tally_agent
