// The connector's protocol fields (company state, generation, session id, active company and
// its publication time) that every cloud lane reports from this one place.
// One RuntimeProtocol per process (process_runtime_protocol()), tests build their own; every
// call is thread-safe: each read and write of the shared state is made under one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent {

inline constexpr std::string_view kGenerationFileName = CONNECTOR_GENERATION_FILE;
inline constexpr std::string_view kCompanyStateUnknown = "UNKNOWN";
inline constexpr std::string_view kCompanyStateOpen = "OPEN";
inline constexpr std::string_view kCompanyStateNoneOpen = "NONE_OPEN";

struct ProtocolIds {
  std::int64_t connector_generation = 0;
  std::string runtime_session_id;
};

class RuntimeProtocol {
 public:
  explicit RuntimeProtocol(std::filesystem::path generation_file,
                           std::shared_ptr<WallClock> wall = system_wall_clock());

  // Reads the stored generation, stores and answers max(previous + 1, now in whole seconds).
  // A missing, broken or negative stored value counts as none; a failed store is logged and
  // the value is used anyway. Never throws.
  static std::int64_t load_or_bump_generation(const std::filesystem::path& file, double now_epoch_seconds);

  // Makes the generation and session id when absent (or when forced); one bump per process.
  ProtocolIds init(bool force = false);
  std::int64_t generation();
  std::string session_id();

  // "OPEN" for a non-blank company; else "NONE_OPEN" when Tally was reached; else "UNKNOWN".
  static std::string derive_company_state(const std::optional<std::string>& active_company,
                                          std::optional<bool> reachable);
  // Stores state, trimmed company (nothing when blank), reachability and time; answers the state.
  std::string publish_company(const std::optional<std::string>& active_company, std::optional<bool> reachable);

  std::string company_state() const;
  std::optional<std::string> active_company() const;

  // The five fields, in their order: company_state, connector_generation, runtime_session_id,
  // active_company, company_state_at (null values for the last two until published).
  nlohmann::ordered_json protocol_fields();
  // A copy of `body` (an object, or nothing for a new one) where each protocol key that is
  // missing, null or "" takes the current value; every other value stays. A body that is not
  // an object comes back unchanged.
  nlohmann::ordered_json with_protocol_fields(const std::optional<nlohmann::ordered_json>& body);

  // Back to the start values in memory; the file is left alone.
  void reset();

  const std::filesystem::path& generation_file() const { return file_; }

 private:
  void ensure_ids_locked(bool force);

  std::filesystem::path file_;
  std::shared_ptr<WallClock> wall_;
  mutable std::mutex mu_;
  std::optional<std::int64_t> generation_;
  std::optional<std::string> session_id_;
  std::string company_state_{kCompanyStateUnknown};
  std::optional<std::string> active_company_;
  std::optional<bool> reachable_;
  std::optional<std::string> published_at_;
};

// The process's instance. Its file is `connector_generation.json` in the process's data
// directory, else in "VedivUvaveviza" under LOCALAPPDATA, APPDATA or the home folder.
RuntimeProtocol& process_runtime_protocol();

}  // namespace tally_agent
