// Read-only master operations: the lists of a company's groups, ledgers, units, stock items,
// stock groups, godowns, voucher types and currencies, the ledgers' bill-wise flags, the deep
// fields of one named master and the company's master change counter. Borrows the
// TallyClient and holds no state, so every call is thread-safe. None of them throws.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent {

class TallyClient;

using MasterRecord = nlohmann::ordered_json;

// The master change counter request (no company variable: Tally lists every open company).
extern const std::string_view XML_GET_MASTER_ALTER_ID;
// The deep request of a master type ("Ledger", "StockItem", "VoucherType", "Group"), with
// {company} to fill; nothing for any other type.
std::optional<std::string_view> deep_master_template(std::string_view master_type);

class TallyMasters {
 public:
  explicit TallyMasters(TallyClient& client) : client_(client) {}

  // Each: one record per master in answer order; empty when not answered or on any failure.
  std::vector<MasterRecord> get_groups(const std::string& company);
  std::vector<MasterRecord> get_ledgers(const std::string& company);
  std::vector<MasterRecord> get_units(const std::string& company);
  std::vector<MasterRecord> get_stock_items(const std::string& company);
  std::vector<MasterRecord> get_stock_groups(const std::string& company);
  std::vector<MasterRecord> get_godowns(const std::string& company);
  std::vector<MasterRecord> get_voucher_types(const std::string& company);
  std::vector<MasterRecord> get_currencies(const std::string& company);

  // The list of one of the six kinds the verification reads compare ("Group", "Ledger",
  // "StockItem", "Unit", "Currency", "VoucherType", matched exactly) as the get_* reads give it;
  // nothing for another kind and when Tally did not answer or the answer could not be read,
  // so a failed read is never taken for an empty company.
  std::optional<std::vector<MasterRecord>> read_list(std::string_view master_type, const std::string& company);

  // Ledger name -> bill-wise flag (null when Tally gave no value); empty on any failure.
  std::map<std::string, std::optional<bool>> fetch_ledgers_bw(const std::string& company);
  // The master's deep fields, or an empty object.
  MasterRecord get_master_detail(const std::string& company, const std::string& master_type, const std::string& name);
  std::optional<std::int64_t> get_master_alter_id(const std::string& company);
  static std::optional<std::int64_t> parse_master_alter_id(const std::optional<std::string>& answer,
                                                           std::string_view company);

  // The records of every `tag` element of a list answer (the list reads' parse step).
  static std::vector<MasterRecord> parse_master_list(std::string_view answer, std::string_view tag);
  static MasterRecord parse_master_detail(std::string_view answer, std::string_view master_type, std::string_view name);

 private:
  std::vector<MasterRecord> list_read(std::string_view list_template, const std::string& company, int timeout,
                                      bool pass_priority, std::string_view tag);
  std::optional<std::vector<MasterRecord>> try_list_read(std::string_view list_template, const std::string& company,
                                                         int timeout, bool pass_priority, std::string_view tag);

  TallyClient& client_;
};

}  // namespace tally_agent
