// What the status collector asks of Tally, as one narrow interface: reachability, port
// discovery, the open companies, the active company, capabilities, the stored posting
// capability and the last crash context. TallyClientStatusSource answers it through the one
// Tally client; it holds shared ownership of the client and is as thread-safe as the client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/governance/tally_markers.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"
#include "tally_agent/tally/tally_companies.hpp"

namespace tally_agent {

class TallyClient;

class TallyStatusSource {
 public:
  virtual ~TallyStatusSource() = default;
  // Whether Tally's port accepts a connection.
  virtual bool is_running() = 0;
  // Looks for Tally on the other candidate ports (the port manager keeps a hit).
  virtual void detect_port() = 0;
  // The open companies (fast read); empty when not answered. May throw for an undecodable answer.
  virtual std::vector<CompanyListEntry> companies() = 0;
  // The company the person works in (fast read), or nothing. May throw as companies() does.
  virtual std::optional<std::string> active_company() = 0;
  // The company's capabilities (fast read), or nothing.
  virtual std::optional<CompanyCapabilities> capabilities(const std::string& company) = 0;
  // The stored posting-capability record of the company, or nothing.
  virtual std::optional<nlohmann::ordered_json> posting_capability(const std::string& company) = 0;
  // The import the last Tally crash happened on, when known.
  virtual std::optional<ImportCrashContext> last_crash_context() = 0;
};

class TallyClientStatusSource : public TallyStatusSource {
 public:
  // `scan`: the ports tried by detect_port (tests keep them off the fixed ports).
  explicit TallyClientStatusSource(std::shared_ptr<TallyClient> client, PortScanOptions scan = {});

  bool is_running() override;
  void detect_port() override;
  std::vector<CompanyListEntry> companies() override;
  std::optional<std::string> active_company() override;
  std::optional<CompanyCapabilities> capabilities(const std::string& company) override;
  std::optional<nlohmann::ordered_json> posting_capability(const std::string& company) override;
  std::optional<ImportCrashContext> last_crash_context() override;

 private:
  std::shared_ptr<TallyClient> client_;
  TallyCompanies companies_;
  PortScanOptions scan_;
};

}  // namespace tally_agent
