// When the voucher self-audit last ran for each company, kept in memory and in
// `sync.self_audit.json` beside the store so the six-hour spacing holds across restarts.
// Loaded on first use (a time later than that moment is dropped, so a clock set back cannot
// hold the audit off), rewritten whole (temporary file and rename) after every audit; file
// failures are logged and never stop a sync. Owned by one VoucherSync and used by its worker
// alone: not thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tally_agent {

class SelfAuditTimes {
 public:
  // `file`: the empty-type marker file's path with ".empty_types.json" made ".self_audit.json".
  SelfAuditTimes(std::filesystem::path file, double now);
  // Beside the marker file, named after it (any other name gets the extension replaced).
  static std::filesystem::path beside_markers(const std::filesystem::path& marker_file);

  // Epoch seconds of the company's last audit, or nothing.
  std::optional<double> last(const std::string& company) const;
  void stamp(const std::string& company, double now);

 private:
  void persist() const;

  std::filesystem::path file_;
  std::map<std::string, double> times_;
};

}  // namespace tally_agent
