/*
 * Turns the gathered facts into the report line by line, then weighs the same facts again for the
 * closing verdict. The start-up grace period affects both halves and must be judged alike in each,
 * so it is computed once. Safe-mode wording comes from supervisor_safe_mode, while its time is
 * formatted here.
 */
#include "tally_agent/tray/state/tray_status_text.hpp"

#include <charconv>
#include <cmath>

#include "tally_agent/common/log_format.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/utf8.hpp"

namespace tally_agent::tray {

namespace {

std::optional<double> epoch_of(const nlohmann::ordered_json& since) {
  double value = 0;
  if (since.is_number()) {
    value = since.get<double>();
  } else if (since.is_string()) {
    const std::string text = trim_text(since.get<std::string>());
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole trimmed text must be a number: "1700000000" is accepted, but "12x" stops parsing
    // before the end and is refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::string safe_mode_time_text(const nlohmann::ordered_json& since) {
  const auto epoch = epoch_of(since);
  if (!epoch) return "an unknown time";
  std::string text = time_format::local_strftime("%d-%m-%Y %H:%M", *epoch);
  // An empty result from the formatter is treated like an unusable time, so the sentence never has
  // a gap.
  return text.empty() ? "an unknown time" : text;
}

std::string status_text(const StatusFacts& f) {
  using log::format_message;
  std::string out = format_message("Wexel Connector v%s on %s", {f.version, f.pc_name.empty() ? "this PC" : f.pc_name});
  out += "\n\n";
  // Without a start time there is no grace period. At 45 seconds Tally reads as still connecting,
  // at 120 it no longer does.
  const bool starting = f.started_s_ago && *f.started_s_ago < STARTING_UP_S;

  if (f.tally_connected) {
    out += f.company.empty() ? std::string("Tally: connected, but no company is open")
                             : "Tally: connected - company \"" + f.company + "\" is open";
  } else if (starting) {
    out += format_message("Tally: still connecting (Wexel Connector started %d seconds ago)",
                          {static_cast<long long>(*f.started_s_ago)});
  } else {
    out += "Tally: NOT connected - is Tally running on this PC?";
  }
  out += '\n';
  out += f.server_ok ? "Halvorine server: connected" : "Halvorine server: NOT reachable";
  out += '\n';
  // A linked firm wins over a pending pairing code, so the code is shown only while no firm is
  // set.
  if (!f.firm_id.empty()) {
    out += "This PC is linked to firm: " + f.firm_id;
  } else if (!f.pair_code.empty()) {
    out += "This PC is NOT linked. Pairing code: " + f.pair_code;
  } else {
    out += "This PC is NOT linked to any firm";
  }
  out += '\n';
  // Safe mode is tested first because a running supervisor does not restart the connector while it
  // lasts; "ON" would mislead.
  if (f.safe_mode) {
    out += "Automatic restart: OFF since " + safe_mode_time_text(f.safe_mode->since) + " - " +
           supervisor_safe_mode::plain_reason(f.safe_mode->reason_code);
  } else if (f.supervisor_running) {
    out += "Automatic restart: ON";
  } else {
    out += "Automatic restart: the watchdog is NOT running";
  }
  if (!f.error.empty()) out += "\nLast problem: " + utf8_prefix(f.error, 200);
  out += "\n\n";

  // Starting up excuses only the missing Tally connection: 30 seconds after the start, an
  // unreachable server or a missing firm still asks for attention. The last problem is printed but
  // has no say in the verdict.
  const bool attention = (!f.tally_connected && !starting) || !f.server_ok || f.firm_id.empty() ||
                         f.safe_mode.has_value() || !f.supervisor_running;
  if (attention) {
    out += VERDICT_ATTENTION;
  } else if (starting && !f.tally_connected) {
    out += VERDICT_STARTING;
  } else {
    out += VERDICT_WORKING;
  }
  return out;
}

}  // namespace tally_agent::tray
