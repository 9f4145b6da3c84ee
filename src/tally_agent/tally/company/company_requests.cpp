/*
 * Puts a company name into the three request templates that take one, escaping it first: a name
 * such as A & B would otherwise leave a bare ampersand, which XML does not allow.
 */
#include "tally_agent/tally/company/company_requests.hpp"

#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {

std::string company_profile_request(std::string_view company_name) {
  return fill_placeholders(COMPANY_PROFILE_XML_TEMPLATE, {{"company_name", xml_escape(company_name)}});
}

std::string gstin_company_probe_request(std::string_view company_name) {
  return fill_placeholders(GSTIN_COMPANY_PROBE_XML, {{"company_name", xml_escape(company_name)}});
}

std::string gstin_taxunit_probe_request(std::string_view company_name) {
  return fill_placeholders(GSTIN_TAXUNIT_PROBE_XML, {{"company_name", xml_escape(company_name)}});
}

}  // namespace tally_agent
