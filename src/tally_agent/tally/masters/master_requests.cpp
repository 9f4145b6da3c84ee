/*
 * Fills the fixed request texts with one call's values and returns the finished XML as a new
 * string, so nothing is shared between calls and the caller's views need only last until the
 * return.
 */
#include "tally_agent/tally/masters/master_requests.hpp"

#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {

std::string master_list_request(std::string_view list_template, std::string_view company) {
  // Escaped before it goes in: escaping the filled text instead would also turn the template's own
  // tags into plain text.
  return fill_placeholders(list_template, {{"company", xml_escape(company)}});
}

std::string create_ledger_request(std::string_view company, std::string_view name, std::string_view parent) {
  // The keys are the template's placeholder names without their braces; {name} stands there twice,
  // as attribute and as element.
  return fill_placeholders(XML_CREATE_LEDGER, {{"company", xml_escape(company)},
                                               {"name", xml_escape(name)},
                                               {"parent", xml_escape(parent)}});
}

std::string create_group_request(std::string_view company, std::string_view name, std::string_view parent) {
  return fill_placeholders(XML_CREATE_GROUP, {{"company", xml_escape(company)},
                                              {"name", xml_escape(name)},
                                              {"parent", xml_escape(parent)}});
}

std::string create_stock_item_request(std::string_view company, std::string_view name,
                                      std::string_view parent, std::string_view units) {
  return fill_placeholders(XML_CREATE_STOCK_ITEM, {{"company", xml_escape(company)},
                                                   {"name", xml_escape(name)},
                                                   {"parent", xml_escape(parent)},
                                                   {"units", xml_escape(units)}});
}

}  // namespace tally_agent
