// The posting-capability file: what the last classified posting of each company proved.
#include <exception>
#include <mutex>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_posting.hpp"
#include "tally_agent/tally/tally_read_xml.hpp"

namespace tally_agent {

namespace {

using ordered_json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("TallyClient"); }

// Postings of different commands run on different threads; one lock for the whole process
// keeps their read-modify-write of the one file from losing each other's record.
std::mutex& file_mutex() {
  // A function-local static is created on first use, and the language makes that safe between
  // threads.
  static std::mutex mu;
  return mu;
}

ordered_json diagnostic(std::string_view code, std::string_view message, ordered_json evidence,
                        std::vector<std::string> fixes) {
  return ordered_json{{"code", std::string(code)},
                      {"message", std::string(message)},
                      {"evidence", std::move(evidence)},
                      {"suggested_fix", std::move(fixes)}};
}

// Takes no lock itself; the caller must hold file_mutex. Sharing it lets
// record_company_post_capability write under the lock it already has, where calling
// save_company_capabilities would lock the same mutex twice and deadlock.
bool write_all(const std::filesystem::path& path, const ordered_json& all, std::string* error) {
  return atomic_write_text(path, json_text::indented(all, false), AtomicWriteOptions{}, error);
}

}  // namespace

std::string TallyCompanies::get_capability_cache_path() const { return (data_dir_ / POST_CAPABILITY_FILE).string(); }

// Takes no lock, so it can be called while file_mutex is held. A missing, unreadable or non-object
// file gives an empty object, never an error.
nlohmann::ordered_json TallyCompanies::load_company_capabilities() const {
  std::string error;
  auto all = read_ordered_json_file(get_capability_cache_path(), &error);
  if (!all || !all->is_object()) {
    // A missing file is the normal state before the first recorded posting, so only an existing
    // one is worth a log line.
    if (std::filesystem::exists(get_capability_cache_path())) {
      logger().debug("Failed to load capability cache: %s", all ? std::string("not an object") : error);
    }
    return ordered_json::object();
  }
  return *all;
}

// Replaces the whole file with all. To change a single company, use
// record_company_post_capability, which reads and writes under one hold of the lock.
void TallyCompanies::save_company_capabilities(const nlohmann::ordered_json& all) const {
  std::lock_guard lock(file_mutex());
  std::string error;
  if (!write_all(get_capability_cache_path(), all, &error)) {
    logger().error("Failed to save capability cache: %s", error);
  }
}

// Replaces the entry of one company and keeps the others. Exceptions and write errors are logged
// and go no further, so a failed record does not disturb the posting that led to it.
void TallyCompanies::record_company_post_capability(const std::string& company,
                                                    const ImportClassification& result) const {
  try {
    std::lock_guard lock(file_mutex());
    const std::filesystem::path path = get_capability_cache_path();
    ordered_json all = load_company_capabilities();
    // load_company_capabilities returns the same empty object for a missing and a damaged file, so
    // the file is read again here to tell them apart.
    const auto on_disk = read_ordered_json_file(path);
    if (std::filesystem::exists(path) && (!on_disk || !on_disk->is_object())) {
      // A damaged file is kept for inspection rather than replaced by this one record.
      move_aside(path, "unreadable-" + time_format::utc_compact(client_.runtime().clocks().wall->now()));
    }
    ordered_json evidence = ordered_json::array();
    // Only the first three evidence items are kept: five items leave items 0 to 2, and an empty
    // list gives an empty array.
    for (std::size_t i = 0; i < result.evidence.size() && i < 3; ++i) evidence.push_back(result.evidence[i]);
    // The canonical key must match the one used by get_company_post_capability, or the record
    // would not be found again. The name as given is kept beside it.
    all[canonicalize_company(company)] = ordered_json{
        {"company_name", company},
        {"state", result.state},
        {"last_result_code", result.code},
        {"last_message", read_xml::utf8_prefix(result.message, 500)},
        {"evidence", std::move(evidence)},
        {"updated_at", time_format::utc_micros(client_.runtime().clocks().wall->now())},
    };
    std::string error;
    if (!write_all(path, all, &error)) {
      logger().error("Failed to save capability cache: %s", error);
      return;
    }
    logger().info("Recorded posting capability company=%r state=%s code=%s", company, result.state, result.code);
  } catch (const std::exception& error) {
    logger().error("Failed to save capability cache: %s", error.what());
  }
}

std::optional<nlohmann::ordered_json> TallyCompanies::get_company_post_capability(const std::string& company) const {
  if (trim_text(company).empty()) return std::nullopt;
  const ordered_json all = load_company_capabilities();
  const auto it = all.find(canonicalize_company(company));
  // An entry that is not an object counts as no record, which callers see as not yet verified.
  if (it == all.end() || !it->is_object()) return std::nullopt;
  return *it;
}

// Answers from the stored record alone and sends nothing to Tally. The cases run from no company,
// through no record, to a proven one; what is left is reported as blocked.
ImportCapability TallyCompanies::check_import_capability(const std::optional<std::string>& company) const {
  if (!company || trim_text(*company).empty()) {
    return {false, diagnostic("NO_COMPANY", "No company provided for capability check", ordered_json::array(),
                              {"Open a company in Tally"})};
  }
  const auto rec = get_company_post_capability(*company);
  if (!rec) {
    return {false, diagnostic("NOT_PROVEN", "Voucher posting capability not yet verified for this company.",
                              ordered_json::array(), {"Post a test bill to verify capability"})};
  }
  // A missing or non-string value reads as empty, so an incomplete entry leads to the defaults
  // below instead of an exception.
  const auto field = [&](const char* key) -> std::string {
    const auto it = rec->find(key);
    return it != rec->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ordered_json evidence = rec->contains("evidence") && (*rec)["evidence"].is_array() ? (*rec)["evidence"]
                                                                                     : ordered_json::array();
  // Only the exact state PROVEN allows posting; a missing or different state falls through to the
  // blocked answer.
  if (field("state") == "PROVEN") return {true, diagnostic("READY", "Ready to post (Verified)", evidence, {})};
  const std::string code = field("last_result_code");
  const std::string message = field("last_message");
  // The last posting's own code and message explain the block. With neither stored, the answer is
  // UNKNOWN with a general message.
  return {false, diagnostic(code.empty() ? "UNKNOWN" : code, message.empty() ? "Posting is currently blocked" : message,
                            evidence, {"Check Tally configuration"})};
}

}  // namespace tally_agent
