// CREATE_LEDGER, CREATE_GROUP, CREATE_STOCK_ITEM, CREATE_UNIT and ALTER_LEDGER with the master
// journal on: prove what Tally holds before the write, claim the one send atomically, write
// with the command's direct executor, and prove what Tally stored after it; an unresolved row
// is never written again. With the master journal off each command runs its direct executor
// alone. Owned by the bridge; runs on a `cmd` worker inside the command's company scope;
// thread-safe (every call answers a result record; store errors escape to the dispatcher).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/bridge/master_write_ports.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class JournaledWrites;
struct Config;
struct LaneDispatch;

// One create command as the shared create flow runs it.
struct MasterCreateSpec {
  std::string operation_type;  // CREATE_LEDGER, ...
  std::string master_type;     // Ledger, Group, StockItem, Unit
  std::string noun;            // ledger, group, stock item, unit
  std::string name_field;      // ledger_name, group_name, ...
  std::string name;
  std::string company;
  nlohmann::ordered_json desired = nlohmann::ordered_json::object();
  MasterExecutor executor;
  nlohmann::ordered_json extra_response = nlohmann::ordered_json::object();  // e.g. {"group": parent}
};

class MasterWriteHandler {
 public:
  MasterWriteHandler(std::shared_ptr<Database> db, std::shared_ptr<Config> config, JournaledWrites& journal,
                     MasterWritePorts ports);

  // The dispatcher's handlers: journaled when the master journal is on, else direct.
  CommandResult cmd_create_ledger(const nlohmann::ordered_json& payload);
  CommandResult cmd_create_group(const nlohmann::ordered_json& payload);
  CommandResult cmd_create_stock_item(const nlohmann::ordered_json& payload);
  CommandResult cmd_create_unit(const nlohmann::ordered_json& payload);
  CommandResult cmd_alter_ledger(const nlohmann::ordered_json& payload);

  CommandResult create_ledger_journaled(const nlohmann::ordered_json& payload);
  CommandResult create_group_journaled(const nlohmann::ordered_json& payload);
  CommandResult create_stock_item_journaled(const nlohmann::ordered_json& payload);
  CommandResult create_unit_journaled(const nlohmann::ordered_json& payload);
  CommandResult alter_ledger_journaled(const nlohmann::ordered_json& payload);
  CommandResult create_master_journaled(const nlohmann::ordered_json& payload, const MasterCreateSpec& spec);

  // The fields a ledger command is approved to set; `parent` first when one is given.
  static nlohmann::ordered_json ledger_desired_state(const nlohmann::ordered_json& payload,
                                                     const std::optional<std::string>& parent);
  // The first of company, company_name, tally_company_name, trimmed.
  static std::string master_company(const nlohmann::ordered_json& payload);
  // The answer a COMPLETED master row gives again.
  static CommandResult master_journal_result_to_response(const DbRow& row, std::string_view name_field = "master_name");

 private:
  CommandResult run_direct(std::string_view command_type, const nlohmann::ordered_json& payload);
  // The read-back record, or an INVALID_IDENTITY / UNAVAILABLE record when it cannot be asked.
  // A name that cannot stand in the read-back's quoted formula is not asked about.
  nlohmann::ordered_json read_back(const std::string& company, const std::string& master_type, const std::string& name,
                                   const nlohmann::ordered_json& expected, const std::optional<std::string>& guid);
  // The read-back before the write; an INVALID_IDENTITY record, nothing asked, when a text of
  // the payload is one that XML cannot carry: the write could never be sent well-formed, nor
  // its outcome proven.
  nlohmann::ordered_json prewrite_read_back(const nlohmann::ordered_json& payload, const std::string& company,
                                            const std::string& master_type, const std::string& name,
                                            const nlohmann::ordered_json& expected,
                                            const std::optional<std::string>& guid);
  // Replay, unresolved refusal, re-armed retry or nothing (go on) for the row found.
  std::optional<CommandResult> settled_answer(std::optional<DbRow>& row, std::string_view operation,
                                              std::string_view name_field, bool alter);

  struct DispatchTexts {
    std::string circuit_open;
    std::string lane_timeout;
    bool alter = false;
  };
  // Closes the row for every phase but a clean write and answers why; for a write records the
  // executor's answer and answers only when the company was not proven unchanged around it.
  std::optional<CommandResult> close_dispatch(const std::string& cid, const LaneDispatch& dispatch,
                                              const DispatchTexts& texts);

  std::shared_ptr<Database> db_;
  std::shared_ptr<Config> config_;
  JournaledWrites& journal_;
  MasterWritePorts ports_;
};

}  // namespace tally_agent
