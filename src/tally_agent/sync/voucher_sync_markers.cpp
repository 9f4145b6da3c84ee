/*
 * Keeps epoch times by text key in a JSON object file and, on top of that, the empty-type marks of
 * the voucher sync. The constructor fills the map from the file and lookups then use memory alone.
 * A change goes to memory first and to the file second, so a mark holds for the running process
 * even when the write fails. An unreadable file gives an empty map, so a lost mark leads to
 * another read of the type and not to a skipped one.
 */
#include "tally_agent/sync/voucher_sync_markers.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

}  // namespace

std::map<std::string, double> read_epoch_map(const std::filesystem::path& file, std::string_view failure_text,
                                             bool log_missing) {
  std::map<std::string, double> out;
  std::error_code ec;
  // With an error_code the check does not throw; a path that cannot be examined is treated as a
  // missing file.
  if (!std::filesystem::exists(file, ec)) {
    if (log_missing) logger().debug("%s: %s", failure_text, "no file at " + file.string());
    return out;
  }
  std::string error;
  const auto parsed = read_json_object_file(file, &error);
  if (!parsed) {
    logger().debug("%s: %s", failure_text, error);
    return out;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.value().is_number()) out[it.key()] = it.value().get<double>();
  }
  return out;
}

void write_epoch_map(const std::filesystem::path& file, const std::map<std::string, double>& times,
                     std::string_view failure_text) {
  try {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, at] : times) object[key] = at;
    std::string error;
    if (!atomic_write_text(file, json_text::compact(object), {}, &error)) {
      logger().debug("%s: %s", failure_text, error);
    }
  } catch (const std::exception& e) {
    logger().debug("%s: %s", failure_text, e.what());
  }
}

EmptyTypeMarkers::EmptyTypeMarkers(std::filesystem::path file)
    : file_(std::move(file)), marks_(read_epoch_map(file_, "VoucherSync: could not load empty-type markers", false)) {}

std::filesystem::path EmptyTypeMarkers::beside_store(const std::filesystem::path& store_path) {
  std::filesystem::path out = store_path;
  // The old extension is replaced, not extended: sync.db gives sync.empty_types.json.
  out.replace_extension(".empty_types.json");
  return out;
}

// Both names go in exactly as given, so another spelling or case of a type is another mark.
std::string EmptyTypeMarkers::key(std::string_view company, std::string_view voucher_type) {
  std::string k(company);
  k.push_back('|');
  k.append(voucher_type);
  return k;
}

std::optional<double> EmptyTypeMarkers::marked_at(std::string_view company, std::string_view voucher_type) const {
  const auto it = marks_.find(key(company, voucher_type));
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

void EmptyTypeMarkers::mark(std::string_view company, std::string_view voucher_type, double now) {
  marks_[key(company, voucher_type)] = now;
  persist();
}

void EmptyTypeMarkers::clear(std::string_view company, std::string_view voucher_type) {
  if (marks_.erase(key(company, voucher_type)) > 0) persist();
}

void EmptyTypeMarkers::persist() const {
  write_epoch_map(file_, marks_, "VoucherSync: could not persist empty-type markers");
}

}  // namespace tally_agent
