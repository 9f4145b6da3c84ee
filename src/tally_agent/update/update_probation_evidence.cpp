// The evidence of a probation from the installed files, the identity and the breaker files,
// and the reading of a logon task's XML.
#include <cstdint>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/common/xml_scan.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/update/update_probation.hpp"

namespace tally_agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing identity file, an absent key and a value that is not text all come back empty, so the
// caller cannot tell them apart.
std::string identity_text(const std::optional<json>& identity, std::string_view key) {
  if (!identity) return {};
  const auto it = identity->find(key);
  return it != identity->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool breaker_files_readable(const fs::path& data_dir) {
  for (const auto name : TALLY_BREAKER_FILES) {
    std::error_code ec;
    const fs::path path = data_dir / name;
    // Only a file that is certainly absent is skipped. If the existence check itself fails, the
    // read below decides.
    if (!fs::exists(path, ec) && !ec) continue;
    // Being parseable is all that is asked; what the breaker file says is not looked at.
    if (!read_json_file(path)) return false;
  }
  return true;
}

// UTF-16 text as UTF-8; a lone surrogate is dropped.
std::string utf16_to_utf8(std::string_view raw) {
  bool big_endian = false;
  // Without a byte-order mark the text is read from its first byte as little-endian; with one, the
  // two mark bytes are skipped.
  std::size_t i = 0;
  if (raw.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(raw[0]);
    const auto b1 = static_cast<unsigned char>(raw[1]);
    if (b0 == 0xFE && b1 == 0xFF) {
      big_endian = true;
      i = 2;
    } else if (b0 == 0xFF && b1 == 0xFE) {
      i = 2;
    }
  }
  // Reads two bytes, so callers must first make sure that `at + 1` is inside the text. An odd last
  // byte is therefore never read.
  auto unit_at = [&](std::size_t at) -> std::uint16_t {
    const auto a = static_cast<unsigned char>(raw[at]);
    const auto b = static_cast<unsigned char>(raw[at + 1]);
    return big_endian ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
  };
  std::string out;
  while (i + 1 < raw.size()) {
    const std::uint16_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < raw.size()) {
      const std::uint16_t low = unit_at(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        // Joins the ten payload bits of each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
      }
      // Only the high half is dropped. The unit after it was not consumed and is read as a
      // character of its own in the next round.
      continue;
    }
    // Catches a low half without its partner, and a high half that ends the text.
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    append_utf8(out, unit);
  }
  return out;
}

// UTF-8 with every undecodable byte dropped.
std::string clean_utf8(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(raw, i);
    // U+FFFD marks a byte that could not be decoded, but it may also stand in the text itself; the
    // source bytes tell the two apart, and a real one is kept.
    if (cp == 0xFFFD && raw.substr(at, 3) != "\xEF\xBF\xBD") continue;
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

// Decodes to UTF-8 first so that one scanner serves both encodings. A zero second byte reveals
// UTF-16 without a mark, as in 3C 00 for "<".
std::optional<bool> task_xml_disabled(std::string_view raw) {
  const bool utf16 = (raw.size() >= 2 && ((static_cast<unsigned char>(raw[0]) == 0xFF &&
                                           static_cast<unsigned char>(raw[1]) == 0xFE) ||
                                          (static_cast<unsigned char>(raw[0]) == 0xFE &&
                                           static_cast<unsigned char>(raw[1]) == 0xFF))) ||
                     (raw.size() >= 2 && raw[1] == '\0');
  const std::string text = utf16 ? utf16_to_utf8(raw) : clean_utf8(raw);
  const auto settings = xml_scan::find_element(text, "Settings", 0);
  if (!settings) return std::nullopt;
  const std::string_view inner =
      std::string_view(text).substr(settings->content_begin, settings->content_end - settings->content_begin);
  // Looks at each Enabled element inside Settings, since one holding false is enough. `from` moves
  // past the element just read, so the search advances until none is left and the task counts as
  // enabled.
  for (std::size_t from = 0;;) {
    const auto enabled = xml_scan::find_element(inner, "Enabled", from);
    if (!enabled) return false;
    const auto value = inner.substr(enabled->content_begin, enabled->content_end - enabled->content_begin);
    if (ascii_lower(trim_view(value)) == "false") return true;
    from = enabled->end;
  }
}

// An unreadable program tree is the only refusal. A version or build id that cannot be read comes
// back empty and shows up as a mismatch in the evidence.
UpdateResult<ProbationEvidence> assemble_probation_evidence(const ProbationInputs& in) {
  const auto tree = program_tree_sha256(in.program_dir);
  if (!tree) return update_refusal(std::string(PROBATION_UNAVAILABLE), "the program tree could not be read");
  const InstalledBuild installed = read_installed_build(in.program_dir);
  const auto identity = read_json_object_file(in.data_dir / IDENTITY_FILE);
  const std::string agent_hash = sha256_hex(identity_text(identity, "agent_id"));
  const std::string device_hash = sha256_hex(identity_text(identity, "device_id"));
  const UpdateJournal& j = in.journal;

  ProbationEvidence e;
  // An empty expectation never matches: a journal that lost its facts proves nothing.
  e.version_matches = !j.to_version.empty() && installed.version == j.to_version;
  e.build_matches = !j.expected_build_id.empty() && installed.build_id == j.expected_build_id;
  e.tree_matches = !j.expected_program_tree_sha256.empty() && *tree == j.expected_program_tree_sha256;
  // `task_disabled` starts as true in ProbationInputs, so a caller that never sets it gets a task
  // mismatch.
  e.task_matches = !in.task_disabled;
  e.agent_matches = agent_hash == j.expected_agent_id_hash;
  // Unlike the other expectations, an empty one passes here, so a journal without a device hash
  // does not fail the probation. The agent hash has no such exception.
  e.device_matches = j.expected_device_id_hash.empty() || device_hash == j.expected_device_id_hash;
  e.crash_dumps = in.crash_count;
  e.restart_count = in.summary.restart_count;
  e.advancing_health = in.summary.advancing_health;
  e.internet_available = in.summary.internet_available;
  e.successful_heartbeats = in.summary.successful_heartbeats;
  e.poll_attempts = in.summary.poll_attempts;
  // Read when the evidence is assembled, so it shows the breaker files as they are now and not
  // during the sampling.
  e.circuit_readable = breaker_files_readable(in.data_dir);
  // Always filled in here, so the verdict's 300 second minimum applies; probation_problems skips
  // that check only for evidence without a value.
  e.observed_seconds = in.summary.observed_seconds;
  return e;
}

}  // namespace tally_agent
