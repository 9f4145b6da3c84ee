#include "tally_agent/sync/voucher_sync_audit_times.hpp"

#include <cmath>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

}  // namespace

SelfAuditTimes::SelfAuditTimes(std::filesystem::path file, double now) : file_(std::move(file)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) {
    logger().debug("VoucherSync: could not load self-audit times: %s", "no file at " + file_.string());
    return;
  }
  std::string error;
  const auto parsed = read_json_object_file(file_, &error);
  if (!parsed) {
    logger().debug("VoucherSync: could not load self-audit times: %s", error);
    return;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_number()) continue;
    const double at = it.value().get<double>();
    if (std::isfinite(at) && at <= now) times_[it.key()] = at;
  }
}

std::filesystem::path SelfAuditTimes::beside_markers(const std::filesystem::path& marker_file) {
  constexpr std::string_view kMarkers = ".empty_types.json";
  std::string name = marker_file.filename().string();
  std::filesystem::path out = marker_file;
  if (name.size() > kMarkers.size() && name.ends_with(kMarkers)) {
    name.replace(name.size() - kMarkers.size(), kMarkers.size(), ".self_audit.json");
    out.replace_filename(name);
  } else {
    out.replace_extension(".self_audit.json");
  }
  return out;
}

std::optional<double> SelfAuditTimes::last(const std::string& company) const {
  const auto it = times_.find(company);
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

void SelfAuditTimes::stamp(const std::string& company, double now) {
  times_[company] = now;
  persist();
}

void SelfAuditTimes::persist() const {
  try {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [company, at] : times_) object[company] = at;
    std::string error;
    if (!atomic_write_text(file_, json_text::compact(object), {}, &error)) {
      logger().debug("VoucherSync: could not persist self-audit times: %s", error);
    }
  } catch (const std::exception& e) {
    logger().debug("VoucherSync: could not persist self-audit times: %s", e.what());
  }
}

}  // namespace tally_agent
