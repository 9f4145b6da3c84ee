/*
 * Holds each company's last audit time in a map read from the file once, at construction, and
 * written back whole by every stamp, so lookups never touch the disk.
 */
#include "tally_agent/sync/voucher_sync_audit_times.hpp"

#include <cmath>
#include <string_view>

#include "tally_agent/sync/voucher_sync_markers.hpp"

namespace tally_agent {

SelfAuditTimes::SelfAuditTimes(std::filesystem::path file, double now) : file_(std::move(file)) {
  for (const auto& [company, at] : read_epoch_map(file_, "VoucherSync: could not load self-audit times", true)) {
    // Minus infinity would pass the comparison with `now`, hence the finite test. A dropped
    // company counts as never audited.
    if (std::isfinite(at) && at <= now) times_[company] = at;
  }
}

std::filesystem::path SelfAuditTimes::beside_markers(const std::filesystem::path& marker_file) {
  constexpr std::string_view kMarkers = ".empty_types.json";
  std::string name = marker_file.filename().string();
  std::filesystem::path out = marker_file;
  // "main.empty_types.json" gives "main.self_audit.json". The name must be longer than the suffix;
  // a bare ".empty_types.json" goes to the other branch and becomes
  // ".empty_types.self_audit.json".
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
  write_epoch_map(file_, times_, "VoucherSync: could not persist self-audit times");
}

}  // namespace tally_agent
