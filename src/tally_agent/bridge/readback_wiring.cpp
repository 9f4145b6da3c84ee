/*
 * Joins the read-back engines to the two kinds of caller that use them. Journaled master writes
 * get a port object that returns the engine's JSON record, while the reconciliation passes get
 * callables that return a verdict. Each of these shares ownership of the Tally client and builds a
 * fresh engine for each read-back, so no engine state passes from one read to the next.
 */
#include "tally_agent/bridge/readback_wiring.hpp"

#include <utility>

#include "tally_agent/bridge/master_readback.hpp"
#include "tally_agent/bridge/voucher_readback.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {
namespace {

// A row that never recorded its company's GUID leaves the check out; one that did always has
// it checked.
ExpectedCompanyGuid expected_guid_of(const std::optional<std::string>& guid) {
  if (!guid) return std::nullopt;
  return ExpectedCompanyGuid(guid);
}

template <typename Result>
ReadbackVerdict verdict_of(const Result& result) {
  // The status is taken from the record itself, so the verdict and the stored JSON cannot
  // disagree. A record without one gives an empty status, which reconciliation treats as evidence
  // only.
  ReadbackVerdict verdict;
  verdict.record = result.to_json();
  verdict.status = verdict.record.value("status", std::string());
  verdict.master_id = result.master_id.value_or("");
  verdict.guid = result.guid.value_or("");
  return verdict;
}

class EngineMasterReadbackPort : public MasterReadbackPort {
 public:
  explicit EngineMasterReadbackPort(std::shared_ptr<TallyClient> tally) : tally_(std::move(tally)) {}

  nlohmann::ordered_json readback(const std::string& company, const std::string& master_type,
                                  const std::string& master_name, const nlohmann::ordered_json& expected,
                                  const std::optional<std::string>& expected_company_guid) override {
    // The GUID is wrapped as it is, so a missing one becomes "present, holding nothing" and the
    // registered-books check still runs. The reconciliation sources go through expected_guid_of
    // instead, which leaves the check out in that case.
    return MasterReadbackEngine(*tally_)
        .readback(company, master_type, master_name, expected, ExpectedCompanyGuid(expected_company_guid))
        .to_json();
  }

  nlohmann::ordered_json compare_master_fields(std::string_view master_type, const nlohmann::ordered_json& expected,
                                               const nlohmann::ordered_json& actual) const override {
    const MasterTypeContract* contract = master_type_contract(master_type);
    // A master type without a contract has no field list to compare by, so the comparison comes
    // back as an empty object.
    if (contract == nullptr) return nlohmann::ordered_json::object();
    return tally_agent::compare_master_fields(expected, actual, contract->fields);
  }

  std::string classify_comparison(const nlohmann::ordered_json& comparison) const override {
    // The namespace qualifier is essential: without it the name would resolve to this same member,
    // which would call itself without end.
    return tally_agent::classify_comparison(comparison);
  }

 private:
  std::shared_ptr<TallyClient> tally_;
};

}  // namespace

std::shared_ptr<MasterReadbackPort> make_master_readback_port(std::shared_ptr<TallyClient> tally) {
  return std::make_shared<EngineMasterReadbackPort>(std::move(tally));
}

VoucherReadbackSource voucher_readback_source(std::shared_ptr<TallyClient> tally) {
  // The callable holds its own share of the client, so it stays usable after the caller's pointer
  // is gone. The engine is a temporary that lives until verdict_of has read the result.
  return [tally = std::move(tally)](const VoucherReadbackQuery& query) {
    return verdict_of(VoucherReadbackEngine(*tally).readback(query.company, query.expected_intent,
                                                             expected_guid_of(query.expected_company_guid),
                                                             query.own_identity));
  };
}

MasterReadbackSource master_readback_source(std::shared_ptr<TallyClient> tally) {
  return [tally = std::move(tally)](const MasterReadbackQuery& query) {
    return verdict_of(MasterReadbackEngine(*tally).readback(query.company, query.master_type, query.name,
                                                            query.expected_state,
                                                            expected_guid_of(query.expected_company_guid)));
  };
}

}  // namespace tally_agent
