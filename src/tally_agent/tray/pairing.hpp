// Pairing binds an unlinked PC to a firm through the browser: ask the cloud for a short code,
// open its approval page, poll until the cloud names the firm that approved it, and store the
// firm. `PairState` is the one pending-code record of a tray process (read by the tooltip,
// menu and status); `Pairing` runs attempts, the background thread `wexel-pairing` that keeps
// trying with back-off until the PC is linked, and the "Pair this PC" item. Every method is
// thread-safe; a network or cloud failure never throws, it leaves the PC unpaired.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tally_agent/cloud/http_client.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/tray/browser_link.hpp"
#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {

class PairState {
 public:
  std::string code() const;
  std::string url() const;
  bool paired() const;
  void set_pending(std::string code, std::string url);
  // The pending `code` ended (expired, timed out): no code and no link are shown or opened.
  // A newer code that another attempt left pending stays.
  void clear_pending(const std::string& code);
  // Linked: the code is cleared, the last link kept.
  void set_paired();

 private:
  mutable std::mutex mu_;
  std::string code_;
  std::string url_;
  bool paired_ = false;
};

struct PairingOptions {
  TrayPlace place;
  std::string version;                       // for the User-Agent
  std::shared_ptr<HttpClient> http;          // default: a client without retries
  BrowserOpener open_browser;                // default: the desktop's browser
  std::shared_ptr<MonotonicClock> monotonic = system_monotonic_clock();
  std::shared_ptr<Sleeper> sleeper;          // default: an interruptible sleeper
  std::string host_name;                     // default: the host's network name, else "PC"
  double approval_window_s = 600.0;
  double poll_every_s = 3.0;
  double first_retry_s = 20.0;
  double max_retry_s = 300.0;
};

class Pairing {
 public:
  Pairing(PairState& state, PairingOptions options);
  ~Pairing();  // stops and joins the worker
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // One attempt over `settings`: true when the PC is (now) linked. Blocks while it polls.
  bool pair_if_needed(ordered_json settings);
  // Starts `wexel-pairing` (once); false with `error` set when it could not start.
  bool start_worker(std::string* error = nullptr);
  // Ends the worker's wait and any poll in flight, then joins it.
  void stop();
  // The "Pair this PC" item: opens the pending link, first running an attempt when none is known.
  void pair_this_pc();

 private:
  void worker();
  std::string base_url(const ordered_json& settings) const;
  std::string user_agent() const;
  // Polls the pending `code` until the cloud names a firm (stored; true), the code expires,
  // the approval window ends or the pairing stops (false).
  bool wait_for_approval(const std::string& base, const std::string& code);
  // One HTTP exchange that a stop aborts.
  HttpResponse exchange(HttpRequest request);

  PairState& state_;
  PairingOptions options_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex worker_mu_;
  std::thread worker_;
};

}  // namespace tally_agent::tray
