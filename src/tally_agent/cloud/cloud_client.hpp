// The connector's client of the Wexel cloud: a retrying pool and a heartbeat pool,
// registration, the authenticated POST (legacy or key-signed, one re-registration on 428),
// the readiness probe, the block marker, the uploads, the governor check and the reconcile
// and verification routes. One per run, shared by every thread of the run: all calls are
// thread-safe; the settings, identity and store it is given must outlive it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/cloud/http_client.hpp"

namespace tally_agent {

class Database;
namespace vouchers {
struct VoucherRecord;
}

inline constexpr std::string_view kCloudBlockFileName = CLOUD_BLOCKED_FILE;

// The settings the client reads: `cloud_url` and the two paths are taken at construction;
// the ids, keys and retry tuning are read as they stand at each call.
struct CloudSettings {
  std::string cloud_url;
  std::string api_heartbeat_path = "/api/agent/heartbeat";
  std::string api_sync_path = "/api/tally/sync";
  std::string tenant_id;
  std::string workspace_id;
  std::string firm_token;
  std::string api_key;
  std::string api_key_id;
  bool server_mode = false;
  int retry_attempts = 3;
  double retry_delay = 5;
};

// Answers the settings as they stand now; called from any thread.
using CloudSettingsSource = std::function<CloudSettings()>;

// One request body already written in the two forms the dressing needs: the bytes sent
// (keys in the caller's order, compact) and the same value sorted with non-ASCII escaped,
// which the legacy signature covers. Lets a body be serialised once (see json_text).
struct JsonBody {
  std::string text;
  std::string signing_text;
};

// Exact bytes, headers and key of one key-signed request.
struct SignedBody {
  std::string body;
  HttpHeaderList headers;
  std::string idempotency_key;
};

// The device identity and request dressing the client needs (the security module's
// identity, or a test's). Implementations are thread-safe.
class CloudIdentity {
 public:
  virtual ~CloudIdentity() = default;
  virtual std::string device_id() const = 0;
  // Agent id and token, read together so they always belong to each other.
  virtual std::pair<std::optional<std::string>, std::optional<std::string>> agent_credentials() const = 0;
  virtual void save_server_identity(const std::string& agent_id, const std::string& agent_token) = 0;
  virtual std::string fingerprint() const = 0;
  // Identity headers with the firm token, the caller's idempotency key and the legacy signature.
  virtual HttpHeaderList legacy_headers(const nlohmann::ordered_json& payload,
                                     const std::optional<std::string>& idempotency_key) const = 0;
  // Body bytes in the payload's key order, identity headers, new idempotency key, body hash
  // and signature over method, path, time, key and hash.
  virtual SignedBody signed_request(const nlohmann::ordered_json& payload, const std::string& path,
                                       const std::string& method) const = 0;
  // The same two dressings of a body given in both its forms. These defaults read the text
  // back as JSON; an identity that signs text overrides them to spare that.
  virtual HttpHeaderList legacy_headers_for(const JsonBody& body,
                                            const std::optional<std::string>& idempotency_key) const;
  virtual SignedBody signed_request_for(const JsonBody& body, const std::string& path,
                                        const std::string& method) const;
};

struct CloudClientOptions {
  std::string connector_version;  // "" = the build version
  std::string platform_tag = "linux";
  std::optional<HttpClientOptions> session;     // retrying pool (tests may shorten it)
  std::optional<HttpClientOptions> hb_session;  // heartbeat pool
};

// Outcome of the voucher batch upload. Delivered means HTTP 200 with nothing failed: a 200
// whose body denies storing the batch ("stored" or "ok" false, or "received" below the count
// sent) keeps its status but counts every voucher failed, with the reason in `error`.
struct VoucherBatchResult {
  int synced = 0;
  int failed = 0;
  int status = 0;
  std::optional<std::string> error;
  bool delivered() const { return status == 200 && failed == 0 && !error; }
  nlohmann::ordered_json to_json() const;
};

// Outcome of a reconcile or verification route. `error` holds what the caller must treat as a
// failure of the call (transport failure, or a 200 that is not JSON); otherwise `answer` is
// the route's result (see each operation).
struct CloudCall {
  std::string error;
  int status = 0;
  std::optional<nlohmann::ordered_json> answer;
  bool failed() const { return !error.empty(); }
};

class CloudClient {
 public:
  CloudClient(CloudSettingsSource source, CloudIdentity& identity, Database* db, std::filesystem::path data_dir,
              Clocks clocks = {}, CloudClientOptions options = {});
  // Reads a settings record that the caller keeps alive (and may change) for the client's life.
  CloudClient(const CloudSettings& settings, CloudIdentity& identity, Database* db, std::filesystem::path data_dir,
              Clocks clocks = {}, CloudClientOptions options = {})
      : CloudClient([&settings] { return settings; }, identity, db, std::move(data_dir), std::move(clocks),
                    std::move(options)) {}

  const std::string& base_url() const { return base_url_; }
  const std::string& heartbeat_endpoint() const { return heartbeat_endpoint_; }
  const std::string& sync_endpoint() const { return sync_endpoint_; }
  std::string build_url(std::string_view path) const;
  HttpClient& session() { return *session_; }
  HttpClient& hb_session() { return *hb_session_; }
  const std::string& connector_version() const { return version_; }

  // ---- sessions, authentication, registration ----
  bool register_agent(bool force = false);
  // The authenticated POST of the upload routes. A transport failure after the pool's
  // retries comes back as a response with `failure` set.
  HttpResponse post(const nlohmann::ordered_json& payload, const std::string& endpoint, double timeout_s = 30,
                     const std::optional<std::string>& idempotency_key = std::nullopt);
  // The same for a body written already: its text is sent as it is.
  HttpResponse post(const JsonBody& body, const std::string& endpoint, double timeout_s = 30,
                    const std::optional<std::string>& idempotency_key = std::nullopt);
  std::pair<bool, std::string> check_health();

  void set_block(const std::string& reason, int ttl_seconds = 600);
  std::optional<std::string> get_block();
  std::pair<bool, std::string> is_blocked();
  void clear_stale_block();
  std::filesystem::path block_file() const { return data_dir_ / std::string(kCloudBlockFileName); }

  // ---- uploads and governor ----
  VoucherBatchResult sync_vouchers_batch(const std::string& company, const nlohmann::ordered_json& vouchers,
                                         const std::optional<std::string>& chunk_id = std::nullopt);
  // The same upload of a chunk whose records are given as their canonical JSON texts, in
  // chunk order: the texts go into the body as they are, so no record is serialised again.
  VoucherBatchResult sync_voucher_chunk(const std::string& company, const std::vector<std::string_view>& canonical_texts,
                                        const std::string& chunk_id);
  // Normalises `batch["master_type"]` and adds the upload keys in place.
  // The parsed records as their upload form, in order.
  VoucherBatchResult sync_vouchers_batch(const std::string& company,
                                         const std::vector<vouchers::VoucherRecord>& records,
                                         const std::optional<std::string>& chunk_id = std::nullopt);
  bool sync_master_batch(nlohmann::ordered_json& batch);
  bool sync_company_profile(const nlohmann::ordered_json& profile);
  nlohmann::ordered_json run_governor_check(const std::string& company);
  bool sync_voucher(const nlohmann::ordered_json& voucher);
  int process_offline_queue();

  // "group"/"groups" -> "groups", ...; others lower-cased; "" -> "groups".
  static std::string normalize_master_type(std::string_view master_type);

  // ---- reconcile and verification ----
  CloudCall get_app_voucher_counts(const std::string& company, const std::string& period_from,
                                   const std::string& period_to);  // answer: counts or {}; nothing
                                                                   // for a 200 without a counts object
  CloudCall submit_sync_audit(const std::string& company, const std::string& period_from,
                              const std::string& period_to, const nlohmann::ordered_json& audit);  // answer: bool
  CloudCall fetch_cloud_watermarks(const std::string& company);  // answer: watermarks or {}
  CloudCall submit_voucher_reconciliation(const std::string& company, const std::string& period_from,
                                          const std::string& period_to, const std::string& voucher_type,
                                          const nlohmann::ordered_json& active_guids,
                                          const nlohmann::ordered_json& cancelled_guids, bool read_complete,
                                          const std::optional<nlohmann::ordered_json>& safety = std::nullopt);
  CloudCall submit_verification(const std::string& company, const std::string& period_from,
                                const std::string& period_to,
                                const std::optional<nlohmann::ordered_json>& tally_stats = std::nullopt);
  CloudCall submit_master_identity(const std::string& company, const std::string& master_type,
                                   const nlohmann::ordered_json& tally_masters);
  CloudCall submit_master_detail(const std::string& company, const std::string& master_type,
                                 const std::string& master_name,
                                 const std::optional<nlohmann::ordered_json>& tally_detail = std::nullopt);

 private:
  struct Dressed {
    std::string body;
    HttpHeaderList headers;
    bool refused = false;  // no idempotency key could be made: nothing may be sent
  };
  Dressed dress(const nlohmann::ordered_json& payload, const std::string& endpoint,
                const std::optional<std::string>& idempotency_key) const;
  Dressed dress(const JsonBody& body, const std::string& endpoint,
                const std::optional<std::string>& idempotency_key) const;
  // Sends what `dress` makes (made again after a re-registration on 428).
  HttpResponse post_dressed(const std::function<Dressed()>& dress, const std::string& endpoint, double timeout_s);
  // The voucher batch's body around its list (given as text in both forms) and its outcome.
  VoucherBatchResult post_voucher_batch(const std::string& company, int count, const std::string& list_text,
                                        const std::string& list_signing_text,
                                        const std::optional<std::string>& chunk_id);
  static HttpResponse refused_unsigned(const std::string& url);
  HttpResponse post_raw(HttpClient& pool, const std::string& url, std::string body, HttpHeaderList headers,
                        double timeout_s);
  // Plain JSON POST of the reconcile and verification routes; `firm_header` adds the firm token.
  HttpResponse post_plain(const std::string& route, const nlohmann::ordered_json& body, double timeout_s,
                          bool firm_header);
  nlohmann::ordered_json agent_id_json() const;
  std::string now_z() const;

  // The settings as they stand; their secrets are registered for redaction on the way.
  CloudSettings settings() const;
  // Agent id and token, the token registered for redaction.
  std::pair<std::optional<std::string>, std::optional<std::string>> credentials() const;

  CloudSettingsSource settings_source_;
  CloudIdentity& identity_;
  Database* db_;
  std::filesystem::path data_dir_;
  Clocks clocks_;
  std::string version_;
  std::string platform_tag_;
  std::string base_url_;
  std::string heartbeat_endpoint_;
  std::string sync_endpoint_;
  std::unique_ptr<HttpClient> session_;
  std::unique_ptr<HttpClient> hb_session_;
};

}  // namespace tally_agent
