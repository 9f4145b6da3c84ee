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

EmptyTypeMarkers::EmptyTypeMarkers(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  std::string error;
  const auto parsed = read_json_object_file(file_, &error);
  if (!parsed) {
    logger().debug("VoucherSync: could not load empty-type markers: %s", error);
    return;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.value().is_number()) marks_[it.key()] = it.value().get<double>();
  }
}

std::filesystem::path EmptyTypeMarkers::beside_store(const std::filesystem::path& store_path) {
  std::filesystem::path out = store_path;
  out.replace_extension(".empty_types.json");
  return out;
}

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
  try {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [k, at] : marks_) object[k] = at;
    std::string error;
    if (!atomic_write_text(file_, json_text::compact(object), {}, &error)) {
      logger().debug("VoucherSync: could not persist empty-type markers: %s", error);
    }
  } catch (const std::exception& e) {
    logger().debug("VoucherSync: could not persist empty-type markers: %s", e.what());
  }
}

}  // namespace tally_agent
