// Who this PC is to the cloud (device id, agent id and token from identity.json, a local
// master key, a hardware fingerprint) and the headers and signatures of every cloud request.
// One instance per run, shared by all its threads: every method is thread-safe, and the agent
// id and token are always read and replaced together. Nothing here throws for a file problem.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

struct Config;
namespace role_health { class RoleHealth; }

using HttpHeaders = std::map<std::string, std::string>;

struct SecurityOptions {
  std::filesystem::path data_dir;             // empty: the process data directory
  std::filesystem::path home;                 // empty: the user's home (legacy identity folders)
  std::shared_ptr<WallClock> wall = system_wall_clock();
  std::string version;                        // empty: the build version
  role_health::RoleHealth* health = nullptr;  // nullptr: the process role health record
};

struct AgentCredentials {
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_token;
};

struct SignedRequest {
  std::string body;  // the exact bytes to send
  HttpHeaders headers;
  std::string idempotency_key;  // empty when none could be made: then nothing may be sent
};

class Security {
 public:
  explicit Security(SecurityOptions options = {});

  std::string device_id() const;
  // A consistent pair: never the id of one identity with the token of another.
  AgentCredentials credentials() const;
  std::optional<std::string> agent_id() const { return credentials().agent_id; }
  // The identity object as held in memory (includes the token: never log it).
  nlohmann::ordered_json identity() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }

  void save_server_identity(std::string_view agent_id, std::string_view agent_token,
                            std::source_location caller = std::source_location::current());

  // 64 lower-case hex digits over host name, machine id and volume serial ("unknown" here).
  std::string get_fingerprint() const;
  // Legacy signature: HMAC-SHA256 (master key) of sorted ASCII JSON + "|" + timestamp.
  std::string sign_request(const nlohmann::ordered_json& payload, std::string_view timestamp) const;
  // Legacy mode headers; settings and idempotency key may be absent.
  HttpHeaders get_headers(const nlohmann::ordered_json& payload, const Config* settings = nullptr,
                          std::optional<std::string> idempotency_key = std::nullopt) const;
  // Key-signed mode: body bytes as sent, headers and the new idempotency key.
  SignedRequest get_signed_request(const nlohmann::ordered_json& payload, const Config& settings,
                                   std::string_view path = "/api/tally/sync",
                                   std::string_view method = "POST") const;
  // The same three for a body written already: `sorted_ascii_text` is its sorted, ASCII-escaped
  // JSON (json_text form 2), `body` the bytes to send.
  std::string sign_sorted_text(std::string_view sorted_ascii_text, std::string_view timestamp) const;
  HttpHeaders get_headers_for_text(std::string_view sorted_ascii_text, const Config* settings,
                                   std::optional<std::string> idempotency_key) const;
  SignedRequest get_signed_request_for_text(std::string body, std::string_view sorted_ascii_text,
                                            const Config& settings, std::string_view path,
                                            std::string_view method) const;
  // Agent id when present, else the device id (repaired when both are blank).
  std::string get_stable_identity();

 private:
  HttpHeaders identity_headers(const Config* settings) const;
  // `sorted_ascii_text` is asked for only when the legacy signature needs it.
  SignedRequest signed_request_of(std::string body, const std::function<std::string()>& sorted_ascii_text,
                                  const Config& settings, std::string_view path, std::string_view method) const;
  void load_identity();
  void load_identity_file(const std::filesystem::path& path);
  bool migrate_legacy();
  void load_master_key();
  void save_identity_locked();
  void adopt_agent_locked();
  // A new identity with `device_id`, or a random one when none is given.
  nlohmann::ordered_json fresh_identity(std::optional<std::string> device_id = std::nullopt) const;

  std::filesystem::path data_dir_;
  std::filesystem::path home_;
  std::shared_ptr<WallClock> wall_;
  std::string version_;
  role_health::RoleHealth* health_;

  mutable std::mutex mu_;
  nlohmann::ordered_json identity_ = nlohmann::ordered_json::object();
  std::string device_id_;
  AgentCredentials agent_;
  std::string master_key_;
};

}  // namespace tally_agent
