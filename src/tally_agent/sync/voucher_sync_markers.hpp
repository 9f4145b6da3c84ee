// The empty-type markers of the voucher sync: when a never-read voucher type of a company was
// last found empty, kept in memory and in `sync.empty_types.json` beside the store so the
// cooldown holds across restarts. Loaded once at construction, rewritten whole (temporary file
// and rename) after every change; file failures are logged and never stop a sync. Owned by
// one VoucherSync and used by its worker alone: not thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

// The voucher sync's small state files of epoch seconds by key (this one, the self-audit
// times): one JSON object, rewritten whole through a temporary file and a rename. Failures are
// logged at debug level as "<failure_text>: <reason>" and never thrown.
// Numeric members only; an empty map for a missing (logged when `log_missing`) or unreadable file.
std::map<std::string, double> read_epoch_map(const std::filesystem::path& file, std::string_view failure_text,
                                             bool log_missing);
void write_epoch_map(const std::filesystem::path& file, const std::map<std::string, double>& times,
                     std::string_view failure_text);

class EmptyTypeMarkers {
 public:
  // `file`: the marker file; the store's path with the extension ".empty_types.json".
  explicit EmptyTypeMarkers(std::filesystem::path file);
  static std::filesystem::path beside_store(const std::filesystem::path& store_path);

  // Epoch seconds of the last empty finding, or nothing.
  std::optional<double> marked_at(std::string_view company, std::string_view voucher_type) const;
  void mark(std::string_view company, std::string_view voucher_type, double now);
  // Rewrites the file only when the type was marked.
  void clear(std::string_view company, std::string_view voucher_type);

 private:
  static std::string key(std::string_view company, std::string_view voucher_type);
  void persist() const;

  std::filesystem::path file_;
  std::map<std::string, double> marks_;
};

}  // namespace tally_agent
