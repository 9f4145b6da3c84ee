// The connector's only road to the cloud's release API: the release check (whose signed answer
// goes through the manifest checks, with the installer pinned to the cloud that was asked), the
// installer download into its release folder, and the event reports. Each update entry builds
// its own client for one installation; the client keeps no state beyond its settings and
// retries nothing. Every call is thread-safe; a client may be shared between threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/update/update_manifest.hpp"
#include "tally_agent/update/update_result.hpp"

namespace tally_agent {

class HttpClient;
struct HttpResponse;

inline constexpr std::string_view RELEASE_CHECK_ROUTE = "/api/connector/releases/check";
// An answer body is read up to this many bytes before it is parsed, so a larger one fails.
inline constexpr std::size_t UPDATE_ANSWER_MAX_BYTES = 1024 * 1024 + 1;
// Longest wall time of one installer download; a stall ends it after the client's time-out.
inline constexpr double ARTIFACT_DOWNLOAD_MAX_S = 3600;

// True when the URL begins with "https://" in any letter case.
bool is_https_url(std::string_view url);

// True for the check's refusals that say only that no usable answer came (the network, an
// HTTP error or redirect, an answer that is not the check's JSON): a staged release survives
// them. Every other refusal (the signature, validity, upgrade and scope codes) is the answer.
bool is_transport_failure(std::string_view code);

struct UpdateClientSettings {
  std::string base_url;  // must begin with "https://"; trailing "/" removed
  std::string agent_id;
  std::string token;     // the connector's agent token; sent only as the bearer credential
  std::filesystem::path data_dir;
  TrustedKeys trusted_keys;
  std::string running_version;
  std::string build_id;
  std::string terms_revision;  // the accepted terms revision
  std::string device_id;
  double timeout_s = 30;
  std::string ca_bundle;  // PEM bundle of trusted authorities; empty: the system's store
};

struct ReleaseCheck {
  std::string action;                       // "NONE", "TERMS_ACCEPTANCE_REQUIRED" or "UPDATE"
  std::optional<ReleaseManifest> manifest;  // only for "UPDATE": verified and pinned
};

class SecureUpdateClient {
 public:
  explicit SecureUpdateClient(UpdateClientSettings settings,
                              std::shared_ptr<WallClock> wall = system_wall_clock());
  ~SecureUpdateClient();
  SecureUpdateClient(const SecureUpdateClient&) = delete;
  SecureUpdateClient& operator=(const SecureUpdateClient&) = delete;

  const UpdateClientSettings& settings() const { return settings_; }

  // Asks whether a release is offered. Refusals: UPDATE_HTTPS_REQUIRED, UPDATE_NETWORK_ERROR,
  // UPDATE_REDIRECT_REFUSED, UPDATE_HTTP_ERROR (4xx, 5xx), UPDATE_CHECK_HTTP_ERROR (another
  // status than 200), UPDATE_CHECK_RESPONSE_INVALID, the manifest's codes, and
  // ARTIFACT_URL_SCOPE_REFUSED for an installer that is not this cloud's route of this release.
  UpdateResult<ReleaseCheck> check(std::optional<double> now_epoch = std::nullopt) const;

  // Sends one event body; the cloud's answer when it accepted it (`accepted` exactly true).
  // Refusals: the transport's, UPDATE_EVENT_HTTP_ERROR, UPDATE_EVENT_REFUSED, RELEASE_ID_INVALID.
  UpdateResult<nlohmann::json> report_event(const std::string& release_id, const nlohmann::json& body) const;

  // Stages a verified release: journal IDLE -> OFFERED -> DOWNLOADING, the installer downloaded
  // through a ".part" file in the release folder (stopped as soon as it grows past the signed
  // size), checked, renamed to VedivUvavevizaSetup.exe, its signed envelope written beside it
  // (release-manifest.json), journal DOWNLOADED -> VERIFIED; answers the installer's path. A
  // failure leaves no ".part" file and the journal in DOWNLOADING (or where it was);
  // ANOTHER_UPDATE_IN_PROGRESS when another release owns the journal, ENVELOPE_INVALID for a
  // manifest that did not come from a verified envelope.
  UpdateResult<std::filesystem::path> stage(const ReleaseManifest& manifest) const;

 private:
  struct Answer;
  UpdateResult<Answer> get_json(const std::string& url) const;
  UpdateResult<HttpResponse> exchange(const std::string& method, const std::string& url, const std::string* body,
                                      double timeout_s, double stall_s,
                                      std::function<bool(int, std::string_view)> sink) const;
  UpdateResult<std::filesystem::path> download_installer(const ReleaseManifest& manifest,
                                                         const std::filesystem::path& dir) const;
  UpdateStatus artifact_in_scope(const ReleaseManifest& manifest) const;

  UpdateClientSettings settings_;
  std::shared_ptr<WallClock> wall_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace tally_agent
