// Process entry of the connector. This build runs the connector's foundation and its road to
// Tally: it resolves the data directory, loads the settings, identity and provision file, opens
// the local store, takes the single-instance lock and then watches Tally's open companies
// through the protected request lane until SIGINT or SIGTERM. The cloud service loop, the
// supervisor role and the tray icon are not part of this build.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/foundation/provision.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/foundation/single_instance.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace {

using namespace tally_agent;

constexpr double kCompanyCheckIntervalS = 30.0;

std::string company_names(const LoadedCompanies& companies) {
  std::string names;
  for (const auto& company : companies) {
    if (!names.empty()) names += ", ";
    names += "'" + company.name + "'";
  }
  return names.empty() ? "none" : names;
}

int run_connector(std::optional<std::string_view> first_arg) {
  const std::filesystem::path data_dir = bootstrap_process(first_arg);
  log::Logger& logger = log::get_logger("VedivUvaveviza");
  utils::install_shutdown_signal_handlers();

  Config config = Config::load();
  Security security;
  const provision::ImportOutcome imported = provision::import_provision_if_present(config, security);
  if (imported.settings_save_error) {
    logger.warning("PROVISION_SETTINGS_NOT_SAVED | error=%s", *imported.settings_save_error);
  }
  provision::sanitize_consumed_provision(data_dir);

  SingleInstanceLock instance_lock;
  if (!instance_lock.acquire()) return 1;
  // Only the instance that holds the lock writes the role's health file.
  role_health::process_role_health().take_over();

  TallyRuntime::install_process(std::make_unique<TallyRuntime>(data_dir));
  std::unique_ptr<Database> store;
  try {
    store = std::make_unique<Database>(data_dir / std::string(DB_FILE));
  } catch (const std::exception& e) {
    logger.error("DB_OPEN_ERROR | error=%s", std::string(e.what()));
    return 1;
  }
  TallyClient tally(config.tally_host, static_cast<int>(config.tally_port), store.get());
  logger.info("CONNECTOR_READY | data_dir=%s tally=%s", data_dir.string(), tally.url());

  while (!utils::is_shutting_down()) {
    try {
      if (const auto companies = tally.read_loaded_companies()) {
        logger.info("TALLY_COMPANIES | open=%d names=%s", companies->size(), company_names(*companies));
      } else {
        logger.warning("TALLY_COMPANIES_UNREADABLE | tally=%s", tally.url());
      }
    } catch (const std::exception& e) {
      logger.error("TALLY_COMPANIES_ERROR | error=%s", std::string(e.what()));
    }
    utils::wait_for_shutdown(kCompanyCheckIntervalS);
  }
  logger.info("CONNECTOR_STOPPED | reason=signal");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string_view> first_arg;
  if (argc > 1) first_arg = argv[1];
  if (tally_agent::utils::process_role(first_arg) == "supervisor") {
    std::fprintf(stderr, "The supervisor role is not part of this build.\n");
    return 2;
  }
  return run_connector(first_arg);
}
