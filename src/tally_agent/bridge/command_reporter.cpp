/*
 * Sends one command result as a JSON POST and retries until the server answers conclusively or the
 * attempts run out. The body and headers are built once, then each round of the loop decides
 * afresh whether to compress, picks a read time-out from the bytes really sent, and sorts the
 * answer into retry, resend plain or done. The compression decision reads the shared refusal
 * memory, so a refusal met by one report also makes the others send plain text.
 */
#include "tally_agent/bridge/command_reporter.hpp"

#include <zlib.h>

#include <cmath>
#include <stdexcept>

#include "tally_agent/bridge/bridge_http.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// Indexed by attempt - 1. Three waits serve four attempts because nothing follows the last one;
// raising RESULT_MAX_ATTEMPTS needs more entries here.
constexpr double kRetryWaitsS[] = {2, 8, 20};

nlohmann::ordered_json body_for(std::string_view agent_id, const CommandResult& result) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  const bool success = result.success();
  body["agent_id"] = std::string(agent_id);
  body["success"] = success;
  body["result"] = result.json();
  if (!success) {
    body["error_code"] = result.error_code().value_or("UNKNOWN");
    body["error_message"] = result.error_message().value_or("Unknown error");
  }
  return body;
}

}  // namespace

ResultCompressionMemory& ResultCompressionMemory::process() {
  static ResultCompressionMemory memory;
  return memory;
}

std::string gzip_bytes(std::string_view plain, int level) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format, matching the Content-Encoding sent.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out;
  // Sized for the worst case, so a single deflate call with Z_FINISH can complete without growing
  // the buffer.
  out.resize(deflateBound(&stream, static_cast<uLong>(plain.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  // Runs before the result check, so zlib's state is freed on the throwing path too.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  out.resize(written);
  return out;
}

CommandReporter::CommandReporter(std::shared_ptr<BridgeHttp> http, Clocks clocks, ResultCompressionMemory* memory)
    : http_(std::move(http)), clocks_(std::move(clocks)), memory_(memory ? memory : &ResultCompressionMemory::process()) {}

nlohmann::ordered_json CommandReporter::body(std::string_view agent_id, const CommandResult& result) {
  return body_for(agent_id, result);
}

std::string CommandReporter::result_path(std::string_view command_id) {
  return "/api/tally/agent/commands/" + BridgeHttp::path_segment(command_id) + "/result";
}

std::string CommandReporter::body_text(std::string_view agent_id, const CommandResult& result) {
  return BridgeHttp::body_text(body(agent_id, result));
}

// A body of 1048576 bytes gets 30 + 16 = 46 seconds; one of 100000 bytes gets 31, the fraction
// being dropped. The cap of 900 is reached at 870 * 65536 bytes.
double CommandReporter::read_timeout_s(std::size_t bytes_sent) {
  const double grown = RESULT_BASE_TIMEOUT_S + static_cast<double>(bytes_sent) / RESULT_MIN_UPLOAD_BPS;
  return std::floor(std::min(RESULT_MAX_TIMEOUT_S, grown));
}

void CommandReporter::report(std::string_view command_id, std::string_view agent_id, const CommandResult& result) {
  const nlohmann::ordered_json body = CommandReporter::body(agent_id, result);
  const std::string plain = BridgeHttp::body_text(body);
  const HttpHeaderList headers = http_->headers_for(body);
  const std::string path = result_path(command_id);
  const std::string id(command_id);
  const bool success = result.success();

  int attempt = 1;
  while (true) {
    try {
      const double now = clocks_.monotonic->now();
      // Once the refusal is an hour old it is cleared, so the next large body is tried compressed
      // again.
      if (memory_->refused.load() && now - memory_->refused_at.load() >= RESULT_GZIP_RECHECK_S) {
        memory_->refused.store(false);
        logger().info("COMMAND_RESULT_GZIP_RECHECK | asking the server again whether it takes compressed answers");
      }
      const bool compress = plain.size() >= RESULT_GZIP_MIN_BYTES && !memory_->refused.load();
      // Copied each round because the list is moved into the request and because Content-Encoding
      // must not carry over to a plain resend.
      HttpHeaderList sent_headers = headers;
      std::string bytes;
      if (compress) {
        bytes = gzip_bytes(plain);
        sent_headers.emplace_back("Content-Encoding", "gzip");
      } else {
        bytes = plain;
      }
      // Taken before bytes is moved away; the time-out and the log lines need it afterwards.
      const std::size_t sent = bytes.size();
      const double started = clocks_.monotonic->now();
      const HttpResponse answer =
          http_->post(path, std::move(bytes), std::move(sent_headers), RESULT_CONNECT_TIMEOUT_S, read_timeout_s(sent));
      const double spent = clocks_.monotonic->now() - started;

      if (!answer.answered()) {
        logger().warning(
            "COMMAND_RESULT_REPORT_FAILED | id=%s attempt=%d bytes=%d sent=%d gzip=%s after=%ds error=%s", id,
            attempt, plain.size(), sent, compress, static_cast<long long>(spent), answer.error);
        if (attempt >= RESULT_MAX_ATTEMPTS) {
          logger().error("COMMAND_RESULT_REPORT_GAVE_UP | id=%s after %d attempts - the server will time this command out",
                         id, attempt);
          return;
        }
        // The check above has already ended the fourth attempt, so the index is at most 2.
        clocks_.sleeper->sleep_for(kRetryWaitsS[attempt - 1]);
        ++attempt;
        continue;
      }
      const int status = answer.status;
      if (compress && (status == 400 || status == 415 || status == 422)) {
        // The time is stored before the flag, so a thread that sees the flag set does not pair it
        // with an older time and clear it at once.
        memory_->refused_at.store(clocks_.monotonic->now());
        memory_->refused.store(true);
        logger().warning("COMMAND_RESULT_GZIP_REFUSED | id=%s http=%d - this server takes plain answers only; sending plain",
                         id, status);
        // The attempt number stays the same, so the plain resend does not use up a retry. It
        // cannot loop: the next round finds the refusal set and sends plain, and a 400 to a plain
        // body is final.
        continue;
      }
      // Only 429 and 5xx are worth repeating. Any other status, or one of these on the fourth
      // attempt, falls through and ends the report with its status logged.
      if ((status == 429 || status >= 500) && attempt < RESULT_MAX_ATTEMPTS) {
        logger().warning("COMMAND_RESULT_REPORT_RETRY | id=%s http=%d attempt=%d", id, status, attempt);
        clocks_.sleeper->sleep_for(kRetryWaitsS[attempt - 1]);
        ++attempt;
        continue;
      }
      logger().info("COMMAND_RESULT_REPORTED | id=%s success=%s http=%d bytes=%d sent=%d gzip=%s ms=%d", id, success,
                    status, plain.size(), sent, compress, static_cast<long long>(std::llround(spent * 1000.0)));
      return;
    } catch (const std::exception& e) {
      // Nothing may escape once the attempts have begun; a failure here ends the report.
      logger().error("COMMAND_RESULT_REPORT_ERROR | id=%s attempt=%d err=%s", id, attempt, e.what());
      return;
    }
  }
}

}  // namespace tally_agent
