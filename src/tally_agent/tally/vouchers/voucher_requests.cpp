#include "tally_agent/tally/vouchers/voucher_requests.hpp"

#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {

std::optional<std::string> voucher_type_condition(std::optional<std::string_view> voucher_type) {
  if (!voucher_type) return std::string();
  if (voucher_type->find('"') != std::string_view::npos) return std::nullopt;
  const std::string escaped = trim_text(xml_escape(*voucher_type));
  if (escaped.empty()) return std::string();
  return " AND $VOUCHERTYPENAME = \"" + escaped + "\"";
}

std::optional<std::string> voucher_window_request(std::string_view company,
                                                  const std::chrono::year_month_day& from,
                                                  const std::chrono::year_month_day& to,
                                                  std::optional<std::string_view> voucher_type) {
  const auto condition = voucher_type_condition(voucher_type);
  if (!condition) return std::nullopt;
  return fill_placeholders(VOUCHER_XML_TEMPLATE, {{"company", xml_escape(company)},
                                                  {"from_date", xml_escape(tally_static_date(from))},
                                                  {"to_date", xml_escape(tally_static_date(to))},
                                                  {"voucher_type_condition", *condition}});
}

std::string voucher_count_request(std::string_view company, const std::chrono::year_month_day& from,
                                  const std::chrono::year_month_day& to) {
  return fill_placeholders(VOUCHER_COUNT_XML_TEMPLATE, {{"company", xml_escape(company)},
                                                        {"from_date", xml_escape(tally_static_date(from))},
                                                        {"to_date", xml_escape(tally_static_date(to))}});
}

std::optional<std::string> voucher_by_type_window_request(std::string_view company,
                                                          const std::chrono::year_month_day& from,
                                                          const std::chrono::year_month_day& to,
                                                          std::string_view voucher_type) {
  if (voucher_type.find('"') != std::string_view::npos) return std::nullopt;
  return fill_placeholders(VOUCHER_BY_TYPE_WINDOW_XML_TEMPLATE,
                           {{"company", xml_escape(company)},
                            {"from_date", xml_escape(tally_static_date(from))},
                            {"to_date", xml_escape(tally_static_date(to))},
                            {"voucher_type", xml_escape(voucher_type)}});
}

std::optional<std::string> voucher_incremental_request(std::string_view company, std::int64_t min_alter_id,
                                                       std::int64_t max_alter_id,
                                                       std::optional<std::string_view> voucher_type) {
  const auto condition = voucher_type_condition(voucher_type);
  if (!condition) return std::nullopt;
  return fill_placeholders(VOUCHER_INCREMENTAL_XML_TEMPLATE,
                           {{"company", xml_escape(company)},
                            {"min_alter_id", std::to_string(min_alter_id)},
                            {"max_alter_id", std::to_string(max_alter_id)},
                            {"voucher_type_condition", *condition}});
}

std::string import_ping_request(std::string_view company) {
  return fill_placeholders(XML_IMPORT_PING, {{"company", xml_escape(company)}});
}

}  // namespace tally_agent
