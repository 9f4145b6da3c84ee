#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace tally_agent {
namespace fs = std::filesystem;

namespace {

std::string runtime_version() {
#if defined(__clang__)
  return "clang " __clang_version__ " C++" + std::to_string(__cplusplus);
#elif defined(__GNUC__)
  return "gcc " __VERSION__ " C++" + std::to_string(__cplusplus);
#else
  return "C++" + std::to_string(__cplusplus);
#endif
}

}  // namespace

std::string boot_env_json(std::string_view version, const fs::path& dir) {
  struct utsname names {};
  std::string os = "unknown";
  std::string arch = "unknown";
  if (::uname(&names) == 0) {
    os = names.sysname;
    arch = names.machine;
  }
  nlohmann::ordered_json env;
  env["os"] = os;
  env["arch"] = arch;
  env["runtime"] = runtime_version();
  env["version"] = std::string(version);
  env["data_dir"] = dir.string();
  return json_text::spaced(env);
}

fs::path bootstrap_process(std::optional<std::string_view> first_arg) {
  const BuildMetadata& build = process_build_metadata();
  const std::string version = build.version.empty() ? std::string(FALLBACK_VERSION) : build.version;

  const DataDirResolution resolution = resolve_data_dir(DataDirInputs::from_environment(), *system_wall_clock());
  if (!resolution.ok) {
    // Standard error only: no log file can be trusted without a data directory.
    std::cerr << resolution.critical << std::endl;
    std::fflush(nullptr);
    std::exit(1);
  }
  const fs::path& dir = resolution.dir;
  set_app_data_dir(dir);
  const std::string role = utils::process_role(first_arg);
  role_health::set_current_role(role);
  debug_dump_xml();  // fixed from the environment as it is at start

  std::cout << "BOOT_PATH_RESOLUTION: " << dir.string() << "\n"
            << "BOOT_ENV: " << boot_env_json(version, dir) << std::endl;
  // The role's log lives in the data directory; a repeated set-up changes nothing.
  utils::setup_logging(dir, first_arg);
  log::get_logger("root").info("BOOT_READY | VERSION=%s | DATA_DIR=%s", version, dir.string());

  // Liveness records start with the data directory; neither may stop the process.
  try {
    role_health::InitOptions options;
    options.version = version;
    options.data_dir = dir;
    role_health::process_role_health().init(options);
  } catch (...) {
  }
  try {
    event_log::init_event_log(role, version, build.build_id, dir);
  } catch (...) {
  }
  return dir;
}

}  // namespace tally_agent
