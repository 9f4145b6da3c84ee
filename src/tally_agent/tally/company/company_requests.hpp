// The fixed Export requests that ask Tally which companies are open, which one is current,
// what a company can do, which period the XML session holds, and a company's profile and
// GST number. Constant texts; the builders are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tally_agent {

// All open companies with their GUIDs (duplicates of one name included).
inline constexpr std::string_view XML_GET_COMPANY_LIST = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>CompanyList</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="CompanyList">
            <TYPE>Company</TYPE>
            <FETCH>Name, GUID</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Tally's current company through a function.
inline constexpr std::string_view XML_GET_ACTIVE_COMPANY = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Function</TYPE>
    <ID>$$CurrentCompany</ID>
  </HEADER>
  <BODY></BODY>
</ENVELOPE>)";

// The company of the session variable SVCURRENTCOMPANY.
inline constexpr std::string_view XML_GET_SVCURRENTCOMPANY = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Object</TYPE>
    <ID>Company</ID>
  </HEADER>
  <BODY>
    <DESC>
      <TDL>
        <TDLMESSAGE>
          <OBJECT NAME="Company">
            <LOCALFORMULA>ActiveCo: ##SVCURRENTCOMPANY</LOCALFORMULA>
            <COMPUTE>Name: $ActiveCo</COMPUTE>
          </OBJECT>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// Company features and voucher type names.
inline constexpr std::string_view XML_GET_COMPANY_CAPS = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>WexelCompanyCaps</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="WexelCompanyCaps">
            <TYPE>Company</TYPE>
            <FETCH>NAME</FETCH>
            <FETCH>BOOKSFROM</FETCH>
            <FETCH>STARTINGFROM</FETCH>
            <FETCH>ISGSTON</FETCH>
            <FETCH>ISINVENTORYON</FETCH>
            <FETCH>ISINTEGRATED</FETCH>
            <FETCH>ISBILLWISEON</FETCH>
            <FETCH>ISLOCKED</FETCH>
          </COLLECTION>
          <COLLECTION NAME="WexelVoucherTypes">
            <TYPE>VoucherType</TYPE>
            <FETCH>NAME</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// The reporting period of Tally's XML session.
inline constexpr std::string_view XML_GET_CURRENT_PERIOD = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>WexelCurrentPeriod</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="WexelCurrentPeriod">
            <TYPE>Company</TYPE>
            <FETCH>NAME</FETCH>
            <FETCH>STARTINGFROM</FETCH>
            <FETCH>BOOKSFROM</FETCH>
            <COMPUTE>DPFrom : ##SVFromDate</COMPUTE>
            <COMPUTE>DPTo : ##SVToDate</COMPUTE>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// The profile of one company; placeholder {company_name}.
inline constexpr std::string_view COMPANY_PROFILE_XML_TEMPLATE = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>WexelCompanyProfile</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company_name}</SVCURRENTCOMPANY>
        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="WexelCompanyProfile">
            <TYPE>Company</TYPE>
            <FETCH>NAME, CMPLEGALNAME, MAILINGNAME, Address, STATENAME, COUNTRYNAME, PINCODE, PHONENUMBER, MOBILENO, EMAIL, WEBSITE, INCOMETAXNUMBER, PARTYGSTIN, GSTREGISTRATIONTYPE, BOOKSFROM, STARTINGFROM, BASECURRENCY</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// The GST registration number of the company object; placeholder {company_name}.
inline constexpr std::string_view GSTIN_COMPANY_PROBE_XML = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>OBJECT</TYPE>
    <SUBTYPE>COMPANY</SUBTYPE>
    <ID TYPE="Name">{company_name}</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
      </STATICVARIABLES>
      <FETCHLIST>
        <FETCH>GSTREGNUMBER</FETCH>
      </FETCHLIST>
    </DESC>
  </BODY>
</ENVELOPE>)";

// The GST registrations of the company's tax units; placeholder {company_name}.
inline constexpr std::string_view GSTIN_TAXUNIT_PROBE_XML = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>WexelTaxUnits</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company_name}</SVCURRENTCOMPANY>
        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <COLLECTION NAME="WexelTaxUnits">
            <TYPE>TAXUNIT</TYPE>
            <FETCH>NAME, GSTREGNUMBER, STATE</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// The three company-named requests with the name escaped into place.
std::string company_profile_request(std::string_view company_name);
std::string gstin_company_probe_request(std::string_view company_name);
std::string gstin_taxunit_probe_request(std::string_view company_name);

}  // namespace tally_agent
