// Uploads one command's result to the cloud's command queue: the body built once, gzip from
// 64 KiB when the server takes it (a refusal is believed for an hour, process-wide), a read
// time-out that grows with the size, and at most four attempts with waits of 2, 8 and 20 s on
// the injected sleeper (which a stop does not cut short). Owned by the bridge; `report` may
// run on the loop and the local worker at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class BridgeHttp;

// Whether the server refused a compressed result, and when (monotonic seconds). One per
// process, so it outlives an orchestrator rebuild; a lost update costs one extra try.
struct ResultCompressionMemory {
  std::atomic<bool> refused{false};
  std::atomic<double> refused_at{0.0};
  static ResultCompressionMemory& process();
};

class CommandReporter {
 public:
  static constexpr std::size_t RESULT_GZIP_MIN_BYTES = 65536;
  static constexpr double RESULT_MIN_UPLOAD_BPS = 65536;
  static constexpr double RESULT_BASE_TIMEOUT_S = 30;
  static constexpr double RESULT_MAX_TIMEOUT_S = 900;
  static constexpr double RESULT_GZIP_RECHECK_S = 3600.0;
  static constexpr double RESULT_CONNECT_TIMEOUT_S = 15;
  static constexpr int RESULT_MAX_ATTEMPTS = 4;

  CommandReporter(std::shared_ptr<BridgeHttp> http, Clocks clocks,
                  ResultCompressionMemory* memory = &ResultCompressionMemory::process());

  // Builds the body and its headers (an error there goes to the caller), then never throws.
  void report(std::string_view command_id, std::string_view agent_id, const CommandResult& result);

  // The body of a command's result upload: agent id, success, the result record, and its
  // error code and message when it failed.
  static nlohmann::ordered_json body(std::string_view agent_id, const CommandResult& result);
  // The path of a command's result upload.
  static std::string result_path(std::string_view command_id);
  // The body's JSON text exactly as it is sent uncompressed.
  static std::string body_text(std::string_view agent_id, const CommandResult& result);
  // Read time-out for a body of that many bytes: min(900, 30 + bytes / 65536), whole seconds.
  static double read_timeout_s(std::size_t bytes_sent);

 private:
  std::shared_ptr<BridgeHttp> http_;
  Clocks clocks_;
  ResultCompressionMemory* memory_;
};

// gzip (level 6) of the bytes; throws std::runtime_error when zlib fails.
std::string gzip_bytes(std::string_view plain, int level = 6);

}  // namespace tally_agent
