/*
 * Answers the status collector by forwarding its questions to the Tally client or to a company
 * reader built on that same client. Nothing is cached or caught at this level, so an exception
 * from either reaches the collector.
 */
#include "tally_agent/service/tally_status_source.hpp"

#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

// companies_ is built from *client_, so client_ has to stay declared before it and must not be
// null.
TallyClientStatusSource::TallyClientStatusSource(std::shared_ptr<TallyClient> client, PortScanOptions scan)
    : client_(std::move(client)), companies_(*client_), scan_(std::move(scan)) {}

bool TallyClientStatusSource::is_running() { return client_->is_running(); }

void TallyClientStatusSource::detect_port() { client_->auto_detect_port(scan_); }

std::vector<CompanyListEntry> TallyClientStatusSource::companies() { return companies_.get_companies(true); }

std::optional<std::string> TallyClientStatusSource::active_company() { return companies_.get_active_company(true); }

std::optional<CompanyCapabilities> TallyClientStatusSource::capabilities(const std::string& company) {
  return companies_.fetch_company_caps(company, true);
}

std::optional<nlohmann::ordered_json> TallyClientStatusSource::posting_capability(const std::string& company) {
  return companies_.get_company_post_capability(company);
}

std::optional<ImportCrashContext> TallyClientStatusSource::last_crash_context() {
  return client_->last_crash_context();
}

}  // namespace tally_agent
