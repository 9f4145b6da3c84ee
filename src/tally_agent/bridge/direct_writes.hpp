// The direct master writes: one step without the journal. Each checks the company, then posts
// the XML the cloud sent, unchanged, through the Tally client's import, or, for a ledger,
// group or stock item sent without XML, has the Tally client create the master from its own
// template. A unit or a ledger alteration always needs the cloud's XML: the connector never
// invents an envelope for them. They are the whole handling of the master commands while the
// master journal is off, and the one write of the journaled master flows. Nothing guards a
// direct write against a second delivery. Owned by the bridge; the executors run on `cmd`
// workers inside the command's company scope, keep no state, are thread-safe and never throw.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class JournaledWrites;
class TallyClient;
class TallyPosting;

class DirectWrites {
 public:
  DirectWrites(std::shared_ptr<TallyClient> tally, std::shared_ptr<TallyPosting> posting, JournaledWrites& journal);

  // An absent (null) payload reads as empty.
  CommandResult cmd_create_ledger_raw(const nlohmann::ordered_json& payload) const;
  CommandResult cmd_create_group_raw(const nlohmann::ordered_json& payload) const;
  CommandResult cmd_create_stock_item_raw(const nlohmann::ordered_json& payload) const;
  CommandResult cmd_create_unit_raw(const nlohmann::ordered_json& payload) const;
  CommandResult cmd_alter_ledger_raw(const nlohmann::ordered_json& payload) const;

  // The five executors by command type (CREATE_LEDGER, CREATE_GROUP, CREATE_STOCK_ITEM,
  // CREATE_UNIT, ALTER_LEDGER), as the dispatcher and the journaled master flows take them.
  // They hold this object, which must outlive them.
  using Executor = std::function<CommandResult(const nlohmann::ordered_json& payload)>;
  std::map<std::string, Executor, std::less<>> executors() const;

  struct Kind;

 private:
  CommandResult run(const Kind& kind, const nlohmann::ordered_json& payload) const;

  std::shared_ptr<TallyClient> tally_;
  std::shared_ptr<TallyPosting> posting_;
  JournaledWrites& journal_;
};

}  // namespace tally_agent
