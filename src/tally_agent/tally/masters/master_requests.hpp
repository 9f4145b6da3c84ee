// The fixed requests that list one company's masters and create a ledger, a group or a
// stock item. Constant texts with {placeholders}; the builders escape every value and are
// pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tally_agent {

// Master list reads; placeholder {company}.
inline constexpr std::string_view XML_GET_GROUPS = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>HVRGroups</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="HVRGroups">
            <TYPE>Group</TYPE>
            <FETCH>Name</FETCH>
            <FETCH>Parent</FETCH>
            <FETCH>GUID</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// The widest of the list reads. The request defines its own collection in the TDL part and exports
// it by ID, so the ID in the header and the NAME of the COLLECTION must stay the same text: rename
// both or neither. The same holds for the other list texts.
inline constexpr std::string_view XML_GET_LEDGERS = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>HVRLedgers</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="HVRLedgers">
            <TYPE>Ledger</TYPE>
            <FETCH>Name</FETCH>
            <FETCH>Parent</FETCH>
            <FETCH>GSTIN</FETCH>
            <FETCH>IsBillWiseOn</FETCH>
            <FETCH>GUID</FETCH>
            <FETCH>OpeningBalance</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Reads the same Ledger objects as XML_GET_LEDGERS but fetches just the name and the bill-wise
// flag, which keeps the answer small. With no GUID in it, a row can be matched to a ledger by name
// alone. The collection has a name of its own, distinct from the full read's.
inline constexpr std::string_view XML_GET_LEDGERS_BW = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>HVRLedgersBW</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="HVRLedgersBW">
            <TYPE>Ledger</TYPE>
            <FETCH>Name</FETCH>
            <FETCH>IsBillWiseOn</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Units have no Parent here, unlike groups or godowns, so the result is a flat list. IsSimpleUnit
// tells a plain unit from one built out of others, and DecimalPlaces says how finely a quantity in
// that unit may be given.
inline constexpr std::string_view XML_GET_UNITS = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>HVRUnits</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="HVRUnits">
            <TYPE>Unit</TYPE>
            <FETCH>Name</FETCH>
            <FETCH>IsSimpleUnit</FETCH>
            <FETCH>OriginalName</FETCH>
            <FETCH>DecimalPlaces</FETCH>
            <FETCH>GUID</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// BaseUnits and Parent come back as names, not GUIDs: the first refers to an entry of
// XML_GET_UNITS, the second to one of XML_GET_STOCK_GROUPS. Resolving them therefore needs those
// lists from the same company.
inline constexpr std::string_view XML_GET_STOCK_ITEMS = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>HVRStockItems</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="HVRStockItems">
            <TYPE>StockItem</TYPE>
            <FETCH>Name</FETCH>
            <FETCH>BaseUnits</FETCH>
            <FETCH>Parent</FETCH>
            <FETCH>GUID</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Stock groups are a tree apart from the account groups of XML_GET_GROUPS. Parent names another
// stock group, so the tree is rebuilt by following names, and a name found in one list must not be
// looked up in the other.
inline constexpr std::string_view XML_GET_STOCK_GROUPS = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>HVRStockGroups</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="HVRStockGroups">
            <TYPE>StockGroup</TYPE>
            <FETCH>Name</FETCH>
            <FETCH>Parent</FETCH>
            <FETCH>GUID</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Godowns are Tally's storage locations and can be nested; Parent names the godown around this
// one. The answer is still a flat list, so nesting has to be rebuilt from the Parent values.
inline constexpr std::string_view XML_GET_GODOWNS = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>HVRGodowns</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="HVRGodowns">
            <TYPE>Godown</TYPE>
            <FETCH>Name</FETCH>
            <FETCH>Parent</FETCH>
            <FETCH>GUID</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Parent matters here because a company can add voucher types of its own under a built-in one: a
// type called "Export Sales" with the parent "Sales" can be recognised as a sales type only
// through that field.
inline constexpr std::string_view XML_GET_VOUCHER_TYPES = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>HVRVoucherTypes</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="HVRVoucherTypes">
            <TYPE>VoucherType</TYPE>
            <FETCH>Name</FETCH>
            <FETCH>Parent</FETCH>
            <FETCH>GUID</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Currencies are a flat list without Parent. FormalName and OriginalName are fetched beside Name,
// since Name may be no more than a symbol.
inline constexpr std::string_view XML_GET_CURRENCIES = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>HVRCurrencies</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="HVRCurrencies">
            <TYPE>Currency</TYPE>
            <FETCH>Name</FETCH>
            <FETCH>FormalName</FETCH>
            <FETCH>OriginalName</FETCH>
            <FETCH>GUID</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Master creates (imports, so writes under the write-company guard); placeholders
// {company}, {name}, {parent} and, for a stock item, {units}.
inline constexpr std::string_view XML_CREATE_LEDGER = R"(<ENVELOPE>
  <HEADER>
    <TALLYREQUEST>Import Data</TALLYREQUEST>
  </HEADER>
  <BODY>
    <IMPORTDATA>
      <REQUESTDESC>
        <REPORTNAME>All Masters</REPORTNAME>
        <STATICVARIABLES>
          <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
        </STATICVARIABLES>
      </REQUESTDESC>
      <REQUESTDATA>
        <TALLYMESSAGE xmlns:UDF="TallyUDF">
          <LEDGER NAME="{name}" ACTION="Create">
            <NAME>{name}</NAME>
            <PARENT>{parent}</PARENT>
            <OPENINGBALANCE>0</OPENINGBALANCE>
          </LEDGER>
        </TALLYMESSAGE>
      </REQUESTDATA>
    </IMPORTDATA>
  </BODY>
</ENVELOPE>)";

// Differs from the ledger text in the GROUP element and in having no opening balance. {name}
// appears in the NAME attribute and in the NAME element, and both must carry the same value.
// {company} selects the company that is written to, so a wrong value there creates the group in
// other books.
inline constexpr std::string_view XML_CREATE_GROUP = R"(<ENVELOPE>
  <HEADER>
    <TALLYREQUEST>Import Data</TALLYREQUEST>
  </HEADER>
  <BODY>
    <IMPORTDATA>
      <REQUESTDESC>
        <REPORTNAME>All Masters</REPORTNAME>
        <STATICVARIABLES>
          <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
        </STATICVARIABLES>
      </REQUESTDESC>
      <REQUESTDATA>
        <TALLYMESSAGE xmlns:UDF="TallyUDF">
          <GROUP NAME="{name}" ACTION="Create">
            <NAME>{name}</NAME>
            <PARENT>{parent}</PARENT>
          </GROUP>
        </TALLYMESSAGE>
      </REQUESTDATA>
    </IMPORTDATA>
  </BODY>
</ENVELOPE>)";

// {parent} means a stock group here, not an account group. {units} lands in BASEUNITS, the field
// that XML_GET_STOCK_ITEMS reads back as BaseUnits, so a unit's spelling can be taken from a list
// read. The item starts with an opening balance of 0.
inline constexpr std::string_view XML_CREATE_STOCK_ITEM = R"(<ENVELOPE>
  <HEADER>
    <TALLYREQUEST>Import Data</TALLYREQUEST>
  </HEADER>
  <BODY>
    <IMPORTDATA>
      <REQUESTDESC>
        <REPORTNAME>All Masters</REPORTNAME>
        <STATICVARIABLES>
          <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
        </STATICVARIABLES>
      </REQUESTDESC>
      <REQUESTDATA>
        <TALLYMESSAGE xmlns:UDF="TallyUDF">
          <STOCKITEM NAME="{name}" ACTION="Create">
            <NAME>{name}</NAME>
            <PARENT>{parent}</PARENT>
            <BASEUNITS>{units}</BASEUNITS>
            <OPENINGBALANCE>0</OPENINGBALANCE>
          </STOCKITEM>
        </TALLYMESSAGE>
      </REQUESTDATA>
    </IMPORTDATA>
  </BODY>
</ENVELOPE>)";

// A list read (one of the XML_GET_* texts above) for `company`.
std::string master_list_request(std::string_view list_template, std::string_view company);

// Builds the text and sends nothing, so any guard on writing belongs to the code that sends it.
// `parent` is the name of an account group. Values are not checked: an empty name still yields a
// complete request, with an empty NAME.
std::string create_ledger_request(std::string_view company, std::string_view name, std::string_view parent);
// `parent` is the name of the account group to create this one under. As with ledgers, whether the
// group exists already is not looked at here.
std::string create_group_request(std::string_view company, std::string_view name, std::string_view parent);
// `parent` is a stock group's name and `units` a unit's name. All four arguments are string views
// of the same type, so swapped ones compile without complaint; keep to the order company, name,
// parent, units.
std::string create_stock_item_request(std::string_view company, std::string_view name,
                                      std::string_view parent, std::string_view units);

}  // namespace tally_agent
