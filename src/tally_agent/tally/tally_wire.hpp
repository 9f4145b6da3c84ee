// The one HTTP exchange with Tally's XML server that every Tally request ends in, and the
// lossless decoding of Tally's answer. Owned by the Tally client; the request lane calls
// `abortable_post` with the Tally lease and the client's I/O lock held, so this layer never
// queues, retries or throttles. `abort_inflight_requests` may be called from any thread.
// Each call still opens its own connection; what calls share is a few idle libcurl handles
// (with their resolver cache), reset to defaults before a call takes one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

class CurlHandlePool;

// The answer of one wire call.
struct WireResponse {
  int status_code = 0;
  std::string text;  // decoded body, possibly empty
};

// The answer of one raw exchange: the body bytes exactly as Tally sent them.
struct RawWireResponse {
  int status_code = 0;
  std::string body;
  std::string content_type;
};

// How a raw exchange is sent. Nothing of a caller's own headers is ever passed on: a POST
// carries only the Content-Type (and the checked-write header inside a checked write).
struct RawExchange {
  bool get = false;                // a GET without body instead of a POST
  std::optional<std::string> url{};  // default: the URL provider's
};

// Tally's answer could not be decoded without loss. A response-integrity failure, never
// evidence about Tally's health.
class TallyEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Tally client's general failure (also raised by the voucher parser for an answer that
// stays malformed after cleaning).
class TallyClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The two wire failures. Their texts carry the Windows-style error numbers and phrases that
// the crash breaker matches ("[WinError 10061] ... actively refused", "[WinError 10054] ..."),
// so a failure here is classified exactly as the same failure on Windows.
class TallyWireTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class TallyWireConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// WEXEL_TALLY_MAX_RESPONSE_MB (whole MiB; unset, empty or not a whole number: 256) in bytes.
std::uint64_t tally_max_response_bytes_from_env();
// The same, read from the environment once per process: a change needs a restart.
std::uint64_t tally_max_response_bytes();

// The URL a wire call goes to: scheme "http" when none is given, host "localhost" when the
// URL has none ("http://:9000"), port 9000 when it has none, path "/" when it has none.
std::string tally_wire_url(std::string_view url);

struct TallyWireOptions {
  double wall_margin_s = 15;
  std::size_t read_chunk_bytes = 65536;
  std::uint64_t max_response_bytes = tally_max_response_bytes();
};

class TallyWire {
 public:
  // The URL of Tally at the moment of each call ("http://host:port"; the port manager's).
  using UrlProvider = std::function<std::string()>;
  // The per-process write token when the calling thread is inside a checked write, else nothing.
  using CheckedWriteToken = std::function<std::optional<std::string>()>;

  TallyWire(UrlProvider url, CheckedWriteToken checked_write_token, TallyWireOptions options = {},
            std::shared_ptr<MonotonicClock> clock = system_monotonic_clock());
  ~TallyWire();
  TallyWire(const TallyWire&) = delete;
  TallyWire& operator=(const TallyWire&) = delete;

  // POSTs the envelope on a fresh connection and returns the status and decoded body.
  // Throws TallyWireTimeout, TallyWireConnectionError or TallyEncodingError.
  WireResponse abortable_post(std::string_view body, int timeout_s, const std::string& req_id,
                                const std::string& op_name);
  // The same exchange without decoding, for answers that are passed on byte for byte (the
  // loopback proxy). Throws TallyWireTimeout or TallyWireConnectionError.
  RawWireResponse exchange_raw(std::string_view body, int timeout_s, const std::string& req_id,
                               const std::string& op_name, const RawExchange& how = {});

  // Ends every call in flight except imports; answers how many it ended. Never throws.
  int abort_inflight_requests(const std::string& reason = "");

  std::size_t inflight_count() const;

  // How many libcurl handles this wire has made; calls one after another reuse one.
  std::size_t handles_made() const;

  const TallyWireOptions& options() const { return options_; }

 private:
  struct Inflight {
    std::string op_upper;
    std::shared_ptr<std::atomic<bool>> abort;
  };

  UrlProvider url_;
  CheckedWriteToken checked_write_token_;
  TallyWireOptions options_;
  std::shared_ptr<MonotonicClock> clock_;
  mutable std::mutex inflight_mu_;
  std::map<std::string, Inflight> inflight_conns;
  std::unique_ptr<CurlHandlePool> handles_;
};

// Strict UTF-8 first; a UTF-16 answer (byte-order mark, or a Content-Type naming UTF-16) as
// UTF-16; otherwise total windows-1252. Throws TallyEncodingError when the text would carry
// U+FFFD or the UTF-16 is broken.
std::string decode_tally_response(std::string_view bytes, std::string_view content_type = {});

// windows-1252 as the WHATWG Encoding Standard defines it: every byte maps to one character
// (0x81, 0x8D, 0x8F, 0x90, 0x9D to the C1 controls of the same value). Answers UTF-8.
std::string decode_windows_1252_total(std::string_view bytes);

}  // namespace tally_agent
