// The fixed requests that read vouchers out of one company (date window, date window of
// one type, change-number range, slim listing for counting) and the test-journal import.
// Constant texts with {placeholders}, filled by the reads with values escaped by xml_escape;
// the type condition is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

// Every voucher of a date window; placeholders {company}, {from_date}, {to_date},
// {voucher_type_condition}.
inline constexpr std::string_view VOUCHER_XML_TEMPLATE = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>VozuDU Voucher Collection</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
        <SVFROMDATE TYPE="DATE">{from_date}</SVFROMDATE>
        <SVTODATE TYPE="DATE">{to_date}</SVTODATE>
        <EXPLODEFLAG>Yes</EXPLODEFLAG>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <SYSTEM TYPE="Formulae" NAME="VozuDUVoucherFilter">$DATE &gt;= ##SVFromDate AND $DATE &lt;= ##SVToDate{voucher_type_condition}</SYSTEM>
          <COLLECTION NAME="VozuDU Voucher Collection" ISMODIFY="No">
            <TYPE>Voucher</TYPE>
            <FILTER>VozuDUVoucherFilter</FILTER>
            <FETCH>DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, VOUCHERNUMBER,
              ISCANCELLED, ISOPTIONAL, ISDELETED, PARTYLEDGERNAME,
              REFERENCE, NARRATION,
              ALLLEDGERENTRIES.LIST, INVENTORYENTRIES.LIST</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Slim listing for counting by type; placeholders {company}, {from_date}, {to_date}.
inline constexpr std::string_view VOUCHER_COUNT_XML_TEMPLATE = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>Wexel Voucher Count Collection</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
        <SVFROMDATE TYPE="DATE">{from_date}</SVFROMDATE>
        <SVTODATE TYPE="DATE">{to_date}</SVTODATE>
        <EXPLODEFLAG>No</EXPLODEFLAG>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <SYSTEM TYPE="Formulae" NAME="WexelVoucherCountFilter">$DATE &gt;= ##SVFromDate AND $DATE &lt;= ##SVToDate</SYSTEM>
          <COLLECTION NAME="Wexel Voucher Count Collection" ISMODIFY="No">
            <TYPE>Voucher</TYPE>
            <FILTER>WexelVoucherCountFilter</FILTER>
            <FETCH>DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, ISCANCELLED, ISOPTIONAL, ISDELETED</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Every voucher of one type in a date window; placeholders {company}, {from_date},
// {to_date}, {voucher_type}.
inline constexpr std::string_view VOUCHER_BY_TYPE_WINDOW_XML_TEMPLATE = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>VozuDU Voucher Type Window Collection</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
        <SVFROMDATE TYPE="DATE">{from_date}</SVFROMDATE>
        <SVTODATE TYPE="DATE">{to_date}</SVTODATE>
        <EXPLODEFLAG>Yes</EXPLODEFLAG>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <SYSTEM TYPE="Formulae" NAME="VozuDUVoucherTypeWindowFilter">
            $DATE &gt;= ##SVFromDate AND $DATE &lt;= ##SVToDate AND $VOUCHERTYPENAME = "{voucher_type}"
          </SYSTEM>
          <COLLECTION NAME="VozuDU Voucher Type Window Collection" ISMODIFY="No">
            <TYPE>Voucher</TYPE>
            <FILTER>VozuDUVoucherTypeWindowFilter</FILTER>
            <FETCH>DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, VOUCHERNUMBER,
              ISCANCELLED, ISOPTIONAL, ISDELETED, PARTYLEDGERNAME,
              REFERENCE, NARRATION,
              ALLLEDGERENTRIES.LIST, INVENTORYENTRIES.LIST</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Every voucher whose ALTERID is above {min_alter_id} and up to {max_alter_id}; also
// {company}, {voucher_type_condition}.
inline constexpr std::string_view VOUCHER_INCREMENTAL_XML_TEMPLATE = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>VozuDU Incremental Voucher Collection</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
        <EXPLODEFLAG>Yes</EXPLODEFLAG>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <SYSTEM TYPE="Formulae" NAME="VozuDUAlterFilter">$ALTERID &gt; {min_alter_id} AND $ALTERID &lt;= {max_alter_id}{voucher_type_condition}</SYSTEM>
          <COLLECTION NAME="VozuDU Incremental Voucher Collection" ISMODIFY="No">
            <TYPE>Voucher</TYPE>
            <FILTER>VozuDUAlterFilter</FILTER>
            <FETCH>DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, VOUCHERNUMBER,
              ISCANCELLED, ISOPTIONAL, ISDELETED, PARTYLEDGERNAME,
              REFERENCE, NARRATION,
              ALLLEDGERENTRIES.LIST, INVENTORYENTRIES.LIST</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Import of a test journal (a write under the write-company guard); placeholder {company}.
inline constexpr std::string_view XML_IMPORT_PING = R"(<ENVELOPE>
  <HEADER>
    <TALLYREQUEST>Import Data</TALLYREQUEST>
  </HEADER>
  <BODY>
    <IMPORTDATA>
      <REQUESTDESC>
        <REPORTNAME>Vouchers</REPORTNAME>
        <STATICVARIABLES>
          <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
        </STATICVARIABLES>
      </REQUESTDESC>
      <REQUESTDATA>
        <TALLYMESSAGE xmlns:UDF="TallyUDF">
          <VOUCHER VCHTYPE="Journal" ACTION="Create">
            <DATE>20250401</DATE>
            <VOUCHERTYPENAME>Journal</VOUCHERTYPENAME>
            <NARRATION>IMPORT_PING</NARRATION>
          </VOUCHER>
        </TALLYMESSAGE>
      </REQUESTDATA>
    </IMPORTDATA>
  </BODY>
</ENVELOPE>)";

// The TDL type condition: empty for no type (or a blank one), else
// ` AND $VOUCHERTYPENAME = "<escaped, trimmed name>"`. Nothing when the name holds a double
// quote: TDL strings have no escape for it, so it would end the string early.
std::optional<std::string> voucher_type_condition(std::optional<std::string_view> voucher_type);

}  // namespace tally_agent
