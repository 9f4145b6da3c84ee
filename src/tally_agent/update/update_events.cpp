/*
 * Reports the progress of an update to the cloud, at most once per release and event as long as
 * the marker file of an accepted report can be written. A report takes its body from the journal,
 * goes out through a SecureUpdateClient and leaves its marker in the release's folder, which later
 * calls look for before sending. Callers either bring their own client or build an action with
 * make_update_reporter, which creates a client for each report; report_best_effort runs such an
 * action and drops its outcome.
 */
#include "tally_agent/update/update_events.hpp"

#include <openssl/evp.h>

#include <exception>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The URL namespace of RFC 4122 (6ba7b811-9dad-11d1-80b4-00c04fd430c8).
constexpr unsigned char kUrlNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

// Builds a name-based UUID (version 5) from SHA-1 over the namespace and the name. The same
// release and event give the same id, so a repeated report can be recognised as one already sent.
// Empty when the digest fails.
std::string update_event_id(std::string_view release_id, std::string_view event) {
  const std::string name = "wexel-connector-update:" + std::string(release_id) + ":" + std::string(event);
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kUrlNamespace, sizeof kUrlNamespace) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len < 16) return {};
  // Sets the version and variant bits: a byte 6 of 0xAB becomes 0x5B, and a byte 8 of 0xFF becomes
  // 0xBF. Of SHA-1's 20 bytes the first 16 are used.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

json update_event_payload(const UpdateJournal& journal, std::string_view event) {
  json body = json::object();
  body["event_id"] = update_event_id(journal.release_id, event);
  body["event"] = std::string(event);
  // An unknown device and a missing error code are sent as JSON null, not as an empty string.
  body["device_id_hash"] = journal.expected_device_id_hash.empty() ? json(nullptr) : json(journal.expected_device_id_hash);
  body["from_version"] = journal.from_version;
  body["to_version"] = journal.to_version;
  body["reason_code"] = journal.last_error_code ? json(*journal.last_error_code) : json(nullptr);
  body["details"] = json{{"attempt", journal.attempt}};
  return body;
}

// The event's name is not always the state's: FAILED_SAFE is reported as "FAILED". The views point
// to string literals, so they outlive `state`.
std::optional<std::string_view> terminal_update_event(std::string_view state) {
  if (state == "COMMITTED") return "COMMITTED";
  if (state == "ROLLED_BACK") return "ROLLED_BACK";
  if (state == "FAILED_SAFE") return "FAILED";
  return std::nullopt;
}

UpdateResult<fs::path> update_event_marker(const fs::path& data_dir, const UpdateJournal& journal,
                                           std::string_view event) {
  auto dir = release_dir(data_dir, journal.release_id);
  if (!dir) return dir.error();
  // The name depends on the event alone, the release being given by the folder: "ROLLED_BACK"
  // gives "reported-rolled_back".
  return *dir / ("reported-" + ascii_lower(event));
}

UpdateStatus report_state_once(const SecureUpdateClient& client, const fs::path& data_dir, const UpdateJournal& journal,
                               std::string_view event) {
  auto marker = update_event_marker(data_dir, journal, event);
  if (!marker) return marker.error();
  std::error_code ec;
  // If the lookup itself fails, `exists` answers false and the report is sent.
  if (fs::exists(*marker, ec)) return update_ok();
  auto sent = client.report_event(journal.release_id, update_event_payload(journal, event));
  if (!sent) return sent.error();
  // Written after the cloud has accepted, so a failed send leaves no marker and a later call tries
  // again. When the marker cannot be written, the next call repeats the event under the same
  // event_id.
  if (!atomic_write_text(*marker, "accepted\n")) return update_refusal("UPDATE_EVENT_MARKER_FAILED");
  return update_ok();
}

UpdateStatus report_terminal_once(const SecureUpdateClient& client, const fs::path& data_dir,
                                  const UpdateJournal& journal) {
  const auto event = terminal_update_event(journal.state);
  // A state that is not final, or a journal without a release, is a success with nothing sent.
  if (!event || journal.release_id.empty()) return update_ok();
  return report_state_once(client, data_dir, journal, *event);
}

// Takes the installation by value because its fields are moved out; a caller that still needs them
// passes a copy. An empty key path, version or build id falls back to that of the running build.
UpdateResult<UpdateClientSettings> update_client_settings(UpdateReporterSettings installation, double timeout_s) {
  const UpdateResult<fs::path> key_path = installation.trusted_keys_path.empty()
                                              ? release_key_path()
                                              : UpdateResult<fs::path>(installation.trusted_keys_path);
  if (!key_path) return key_path.error();
  auto keys = load_trusted_keys(*key_path);
  if (!keys) return keys.error();
  UpdateClientSettings settings;
  settings.base_url = std::move(installation.base_url);
  settings.agent_id = std::move(installation.agent_id);
  settings.token = std::move(installation.token);
  settings.data_dir = std::move(installation.data_dir);
  settings.trusted_keys = std::move(keys).value();
  settings.running_version =
      installation.running_version.empty() ? build_version() : std::move(installation.running_version);
  settings.build_id = installation.build_id.empty() ? process_build_metadata().build_id : std::move(installation.build_id);
  settings.terms_revision = std::move(installation.terms_revision);
  settings.device_id = std::move(installation.device_id);
  settings.timeout_s = timeout_s;
  settings.ca_bundle = std::move(installation.ca_bundle);
  return settings;
}

std::optional<UpdateReportAction> make_update_reporter(UpdateReporterSettings settings) {
  // Without an HTTPS address, an agent id and a token no report could be sent, so there is no
  // action at all.
  if (!is_https_url(settings.base_url) || settings.agent_id.empty() || settings.token.empty()) {
    return std::nullopt;
  }
  // Settled once here, so the reports of this action all name the same version and build.
  if (settings.running_version.empty()) settings.running_version = build_version();
  if (settings.build_id.empty()) settings.build_id = process_build_metadata().build_id;
  // The action holds its own copy of the settings and may outlive the caller's.
  return UpdateReportAction([settings](const UpdateJournal& journal, std::string_view event) -> UpdateStatus {
    // The keys are loaded anew for each report.
    auto client_settings = update_client_settings(settings, REPORT_TIMEOUT_S);
    if (!client_settings) return client_settings.error();
    const SecureUpdateClient client(std::move(client_settings).value());
    return report_state_once(client, settings.data_dir, journal, event);
  });
}

void report_best_effort(const std::optional<UpdateReportAction>& action, const fs::path& data_dir,
                        std::string_view event) {
  if (!action || !*action) return;
  try {
    // Read at the moment of the report, so the body shows the attempt and error code then on disk;
    // the event is the caller's choice and is not compared with the journal's state.
    const auto journal = load_update_journal(update_journal_path(data_dir));
    if (!journal) return;
    (void)(*action)(*journal, event);
  } catch (const std::exception&) {
    // Telemetry only: nothing a report does may disturb the update it reports on.
  } catch (...) {
  }
}

}  // namespace tally_agent
