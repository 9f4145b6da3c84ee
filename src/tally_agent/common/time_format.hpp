// Every time text form the system uses, from a wall-clock time in seconds since the epoch
// (as WallClock::now() answers). Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally_agent::time_format {

// "2026-12-21T18:11:01Z" (UTC to the second): identity headers, uploads, heartbeat.
std::string utc_seconds_z(double epoch_seconds);
// "2026-12-21T18:11:01.123456+00:00" (UTC, microseconds): the store, identity.json, journals.
std::string utc_micros(double epoch_seconds);
// utc_micros without a zero fraction ("2026-12-21T18:11:01+00:00"), as Python's isoformat
// writes it: the freshness beacon and the bridge's command times.
std::string utc_isoformat(double epoch_seconds);
// "2026-12-21T18:11:01.123Z" (UTC, milliseconds).
std::string utc_millis_z(double epoch_seconds);
// "2026-12-21T23:41:01.123456" (local ISO, microseconds, no offset): boot marker, traces.
std::string local_iso_micros(double epoch_seconds);
// "2026-12-21 23:41:01" (local): log lines and local stamps.
std::string local_seconds(double epoch_seconds);
// "20261221T181101Z"-style compact UTC stamp for file names.
std::string utc_compact(double epoch_seconds);

// Any other strftime pattern over the whole seconds of the time ("%Y%m%dT%H%M%S",
// "%d-%m-%Y %H:%M"), in UTC or the PC's local zone; "" when the result would be empty.
std::string utc_strftime(std::string_view pattern, double epoch_seconds);
std::string local_strftime(std::string_view pattern, double epoch_seconds);

// Parses an ISO 8601 text (with "Z", "+HH:MM" or no offset = UTC; optional fraction) into
// epoch seconds; nothing when it does not parse.
std::optional<double> parse_iso(std::string_view text);

// Current wall time in seconds (system clock); prefer an injected WallClock where testable.
double now_epoch();

}  // namespace tally_agent::time_format
