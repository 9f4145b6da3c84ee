/*
 * Builds a size-limited diagnostic bundle as named texts in memory, masks secrets and tax ids in
 * its contents, and writes it below the data directory. The log lines come from read_log_tail,
 * build_diagnostic_bundle turns them and the status records into files plus a manifest, and
 * write_diagnostic_bundle puts these into a folder such as bundle_folder picks. Building does no
 * file access, so its result can be inspected before anything is written. The path functions share
 * one pair of helpers: resolve both sides first, then test containment.
 */
#include "tally_agent/bridge/connector_diagnostics.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include <re2/re2.h>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/file_tail.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/secret_redaction.hpp"

namespace tally_agent::connector_diagnostics {

namespace fs = std::filesystem;

namespace {

// The tax ids the bundle masks besides the secrets every outgoing text loses.
constexpr const char* kGstin = "\\b[0-9]{2}[A-Z]{5}[0-9]{4}[A-Z][0-9A-Z]Z[0-9A-Z]\\b";
// This shape also occurs inside a tax id of the longer kind, but there a digit stands directly
// before it, so the leading word boundary keeps this pattern from matching its middle.
constexpr const char* kPan = "\\b[A-Z]{5}[0-9]{4}[A-Z]\\b";

// The scan variants add a capture group because FindAndConsume hands back captured groups; the
// replacing variants need only the whole match.
struct Patterns {
  RE2 gstin{kGstin};
  RE2 pan{kPan};
  RE2 scan_pan{std::string("(") + kPan + ")"};
  RE2 scan_gstin{std::string("(") + kGstin + ")"};
};

// Compiled once on first use and shared from then on, since building an RE2 costs far more than
// running it.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string mask_tax_ids(std::string text) {
  RE2::GlobalReplace(&text, patterns().gstin, "[GSTIN-REDACTED]");
  RE2::GlobalReplace(&text, patterns().pan, "[PAN-REDACTED]");
  return text;
}

// redact_config looks names up trimmed and in lower case, so an entry with a capital letter here
// would never match.
const std::set<std::string, std::less<>>& secret_config_keys() {
  static const std::set<std::string, std::less<>> keys = {
      "dsn",         "pwd",           "auth",          "token",         "apikey",
      "bearer",      "passwd",        "secret",        "api_key",       "conn_str",
      "password",    "agent_token",   "db_password",   "private_key",   "authorization",
      "client_secret", "connection_string", "database_password"};
  return keys;
}

std::size_t utf8_bytes(const std::string& text) { return text.size(); }

std::string join_lines(const std::vector<std::string>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Redaction runs over the finished JSON text, so member names are covered as well as values.
std::string json_file_text(const Json& value) { return redact_secrets(json_text::indented(value, false)); }

// The folder with symbolic links and dot steps resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  // If links cannot be resolved, the path is only tidied as text: dot steps go, but links stay
  // unfollowed.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) out = fs::absolute(path).lexically_normal();
  return out;
}

// Compares whole path components, so /database is not inside /data although the text begins alike:
// the relative path is ../database. Paths with no relation, such as different roots, give an empty
// result and count as outside. Both arguments should come from resolved, because links are not
// followed here.
bool lies_within(const fs::path& inner, const fs::path& outer, bool allow_equal) {
  const fs::path rel = inner.lexically_relative(outer);
  if (rel.empty()) return false;
  if (rel == ".") return allow_equal;
  const std::string first = rel.begin()->string();
  return first != "..";
}

}  // namespace

bool connector_diagnostics_enabled(const Config* config) {
  return feature_enabled(config, "connector_diagnostics_enabled");
}

// Also serves redact_config and json_file_text, so a new pattern added to either step reaches them
// all.
std::string redact_secrets(std::string_view text) { return mask_tax_ids(secret_redaction::redact(text, REDACTED)); }

// Walks objects and arrays recursively. A member with a secret name loses its whole value, nested
// objects included, and keeps its own spelling: " Password " is matched as password. Other strings
// go through the text patterns, while numbers, booleans and null pass unchanged.
Json redact_config(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string key = ascii_lower(trim_text(it.key()));
      if (secret_config_keys().count(key) != 0) {
        out[it.key()] = std::string(REDACTED);
      } else {
        out[it.key()] = redact_config(it.value());
      }
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& member : value) out.push_back(redact_config(member));
    return out;
  }
  if (value.is_string()) return redact_secrets(value.get<std::string>());
  return value;
}

// Gives the same label for the same device without showing its id: "dev-" and the first 16 hex
// digits of the hash. Surrounding blanks do not change the label, and a blank id becomes "unknown"
// rather than the hash of nothing.
std::string hash_device_id(std::string_view device_id) {
  const std::string trimmed = trim_text(device_id);
  if (trimmed.empty()) return "unknown";
  return "dev-" + sha256_hex(trimmed).substr(0, 16);
}

// Reports matches without changing the text: tax ids first, then whatever the general secret scan
// finds. One stretch of text may appear under more than one type.
std::vector<SecretFinding> scan_for_secrets(std::string_view text) {
  const Patterns& p = patterns();
  std::vector<SecretFinding> findings;
  const std::pair<const char*, const RE2*> kinds[] = {{"pan", &p.scan_pan}, {"gstin", &p.scan_gstin}};
  for (const auto& [type, re] : kinds) {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    while (RE2::FindAndConsume(&input, *re, &match)) {
      findings.push_back({type, utf8_prefix(std::string_view(match.data(), match.size()), 24)});
      // An empty match would not move the input forward, so one byte is skipped to keep the loop
      // ending should a pattern ever allow one.
      if (match.empty()) {
        if (input.empty()) break;
        input.remove_prefix(1);
      }
    }
  }
  for (auto& finding : secret_redaction::scan(text)) {
    findings.push_back({std::move(finding.type), std::move(finding.sample)});
  }
  return findings;
}

std::string sanitize_filename(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  const auto slash = text.rfind('/');
  if (slash != std::string::npos) text = text.substr(slash + 1);
  std::string out;
  for (const char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out += keep ? c : '_';
  }
  // Dropping the leading dots rules out "." and ".." as well as hidden files; a name made only of
  // dots ends up empty and gets the fallback.
  const auto first = out.find_first_not_of('.');
  out = first == std::string::npos ? std::string() : out.substr(first);
  if (out.empty() || out == "." || out == "..") out = "file.txt";
  // Cutting at a byte is fine because only ASCII is left, though a long name can lose its
  // extension.
  if (out.size() > 128) out.resize(128);
  return out;
}

// Copies a fixed list of fields, so a column added to the journal stays out of the bundle until it
// is named here. Fields the row lacks appear as null.
Json safe_journal_row(const Json& row) {
  auto field = [&](const char* key) -> Json {
    const auto it = row.find(key);
    return it == row.end() ? Json(nullptr) : *it;
  };
  // The only field redacted here; an empty name becomes null, the same as a missing one.
  Json target = field("target_name");
  if (target.is_string()) {
    target = target.get<std::string>().empty() ? Json(nullptr) : Json(redact_secrets(target.get<std::string>()));
  }
  // An integer flag is turned into a JSON boolean, so 0 gives false and 1 gives true; null stays
  // null.
  Json retry = field("retry_allowed");
  if (retry.is_number_integer()) retry = retry.get<long long>() != 0;
  return Json{{"command_id", field("command_id")},
              {"operation_type", field("operation_type")},
              {"state", field("state")},
              {"outcome_code", field("outcome_code")},
              {"target_type", field("target_type")},
              {"target_name", target},
              {"created_at", field("created_at")},
              {"updated_at", field("updated_at")},
              {"retry_allowed", retry},
              {"failure_count", field("failure_count")},
              {"last_failure_code", field("last_failure_code")},
              {"quarantined_at", field("quarantined_at")},
              {"quarantine_reason", field("quarantine_reason")}};
}

// Sorts a copy of the names, leaving the files in the order they were added.
std::vector<std::string> Bundle::sorted_names() const {
  std::vector<std::string> names;
  for (const auto& [name, text] : files) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Bundle::joined() const {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += '\n';
    out += files[i].second;
  }
  return out;
}

// Order matters here: the JSON files come first because their size decides how much log fits, and
// the manifest comes last because it describes the others.
Bundle build_diagnostic_bundle(const BundleInputs& in) {
  Bundle bundle;
  // The conditional makes a temporary copy, which this reference keeps alive to the end of the
  // function. A snapshot that is not an object is treated as an empty one.
  const Json& health = in.health_snapshot.is_object() ? in.health_snapshot : Json::object();
  // A missing member yields null, so its file is still written and shows that the data was absent.
  auto member = [&](const char* key) {
    const auto it = health.find(key);
    return it == health.end() ? Json(nullptr) : *it;
  };
  bundle.files.emplace_back("health.json", json_file_text(health));
  bundle.files.emplace_back("circuit.json", json_file_text(member("tally_circuit")));
  bundle.files.emplace_back("scheduler.json", json_file_text(member("tally_lane")));
  bundle.files.emplace_back("journal_summary.json", json_file_text(in.journal_summary));
  bundle.files.emplace_back("unresolved.json", json_file_text(in.unresolved));
  bundle.files.emplace_back("quarantined.json", json_file_text(in.quarantined));
  bundle.files.emplace_back("config.json", json_file_text(in.config));
  if (in.outbox) bundle.files.emplace_back("outbox.json", json_file_text(*in.outbox));
  if (in.process) bundle.files.emplace_back("process.json", json_file_text(*in.process));

  // Only the log is shortened to fit. If these files alone exceed max_bytes, the log ends up empty
  // and the bundle stays above the limit.
  std::size_t json_bytes = 0;
  for (const auto& [name, text] : bundle.files) json_bytes += utf8_bytes(text);

  // Keeps the newest lines: with 1000 lines and a limit of 400, the loop below starts at index
  // 600.
  const std::size_t keep = std::min(in.log_lines.size(), in.max_log_lines);
  std::vector<std::string> lines;
  lines.reserve(keep);
  // In order, so that a key block logged over several lines is hidden on each of them.
  secret_redaction::LineRedactor redactor(REDACTED);
  for (std::size_t i = in.log_lines.size() - keep; i < in.log_lines.size(); ++i) {
    try {
      // A line that throws is replaced by a marker instead of being dropped, so one bad line
      // neither stops the bundle nor changes the line count.
      lines.push_back(mask_tax_ids(redactor.line(drop_invalid_utf8(in.log_lines[i]))));
    } catch (const std::exception&) {
      lines.push_back(std::string(UNREADABLE_LOG_LINE));
    }
  }
  // The oldest lines go first, a tenth of what remains at a time, until everything fits.
  std::size_t from = 0;
  std::string log = join_lines(lines, from);
  while (from < lines.size() && json_bytes + utf8_bytes(log) > in.max_bytes) {
    // From 100 lines this drops 10, then 9, then 8. The minimum of one keeps the loop moving once
    // fewer than ten lines remain.
    from += std::max<std::size_t>(1, (lines.size() - from) / 10);
    from = std::min(from, lines.size());
    log = join_lines(lines, from);
  }
  bundle.files.emplace_back(std::string(LOG_FILE_NAME), log);

  Json names = Json::array();
  // Collected after the log is added and before the manifest is, so the list names every file
  // except the manifest.
  for (const auto& name : bundle.sorted_names()) names.push_back(name);
  // The older-looking member is consulted only when "health" is absent; a "health" that is present
  // but null gives UNKNOWN.
  auto status = health.find("health");
  if (status == health.end()) status = health.find("status");
  const auto reasons = health.find("reason_codes");
  // size_bytes leaves out the manifest, whose own length depends on the number written here; the
  // limit check above leaves it out too.
  bundle.manifest = Json{{"generated_at", in.generated_at},
                         {"connector_version", in.connector_version},
                         {"device_id", in.device_id},
                         {"health", status != health.end() && !status->is_null() ? *status : Json("UNKNOWN")},
                         {"reason_codes", reasons != health.end() && reasons->is_array() ? *reasons : Json::array()},
                         {"log_lines_included", lines.size() - from},
                         {"files", names},
                         {"size_bytes", json_bytes + utf8_bytes(log)}};
  bundle.files.emplace_back(std::string(MANIFEST_FILE), json_text::indented(bundle.manifest, false));
  return bundle;
}

// Throws at the first file that cannot be placed or written; files written before it stay on disk.
// Returned paths follow the input order.
std::vector<fs::path> write_diagnostic_bundle(const fs::path& folder,
                                              const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path root = resolved(folder);
  fs::create_directories(root);
  // Resolved again now that the folder exists, so the containment test compares against its real
  // location.
  const fs::path real_root = resolved(root);
  std::vector<fs::path> written;
  for (const auto& [name, text] : files) {
    // The cleaned name holds no folders, but a link may already sit under it; resolving follows
    // that link and the next check stops it if it leads outside.
    const fs::path destination = resolved(real_root / sanitize_filename(name));
    if (!lies_within(destination, real_root, false)) {
      throw std::runtime_error("path escape blocked for '" + name + "'");
    }
    std::string error;
    // Redacted, yet still the firm's journal metadata: readable by the owner only.
    AtomicWriteOptions options;
    options.owner_only = true;
    if (!atomic_write_text(destination, text, options, &error)) {
      throw std::runtime_error("could not write " + destination.string() + ": " + error);
    }
    written.push_back(destination);
  }
  return written;
}

// Only the last component of target_dir is used: "reports/May run" gives the folder May_run
// directly below the diagnostics folder. Nothing is created here. On refusal the result is empty
// and problem, when given, receives the reason.
std::optional<fs::path> bundle_folder(const fs::path& data_dir, std::string_view target_dir, std::string* problem) {
  auto refuse = [&](std::string why) -> std::optional<fs::path> {
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  std::string given = trim_text(target_dir);
  std::replace(given.begin(), given.end(), '\\', '/');
  const fs::path asked(given);
  if (given.empty()) return refuse("target_dir names no folder");
  // The leading slash and the colon in second place are tested by hand because the path class
  // judges them by the rules of the running platform; "C:" has no root name outside Windows.
  if (asked.is_absolute() || asked.has_root_name() || given.front() == '/' ||
      (given.size() > 1 && given[1] == ':')) {
    return refuse("target_dir must be a folder name, not an absolute path");
  }
  // Whole components are compared, so "a/../b" is refused while "a..b" is allowed.
  for (const auto& part : asked) {
    if (part == "..") return refuse("target_dir must not step out of its folder");
  }
  std::string leaf = given;
  while (!leaf.empty() && leaf.back() == '/') leaf.pop_back();
  const auto slash = leaf.rfind('/');
  if (slash != std::string::npos) leaf = leaf.substr(slash + 1);
  if (leaf.empty() || leaf == ".") return refuse("target_dir names no folder");
  const fs::path owned = resolved(data_dir / std::string(DIAGNOSTICS_FOLDER));
  // The name is clean by now, but resolving may still follow an existing link, hence the two
  // containment checks after it.
  const fs::path folder = resolved(owned / sanitize_filename(leaf));
  if (!lies_within(folder, owned, false)) return refuse("target_dir resolves outside the diagnostics folder");
  // The diagnostics folder itself must stay inside the data directory (no link out of it).
  if (!lies_within(owned, resolved(data_dir), false)) {
    return refuse("the diagnostics folder resolves outside the data directory");
  }
  return folder;
}

// Returns the first log handler's file that lies inside the data directory, in the handler's own
// spelling rather than the resolved one.
std::optional<fs::path> process_log_file(const fs::path& data_dir) {
  for (const auto& handler : log::handlers()) {
    if (!handler) continue;
    const fs::path path = handler->file_path();
    if (path.empty()) continue;
    // Only a log of the data directory: the bundle never reads a file from elsewhere.
    if (lies_within(resolved(path), resolved(data_dir), false)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> read_log_tail(const fs::path& data_dir, std::size_t max_lines) {
  // The whole file is never needed: the bundle keeps at most MAX_BYTES of log.
  constexpr std::size_t kReadLimit = 4 * MAX_BYTES;
  // The log of the role that runs the bridge comes first: a file another role left behind
  // (the tray's connector.log beside a headless connector's own) would tell of another run.
  std::vector<fs::path> paths;
  if (const auto own = process_log_file(data_dir)) paths.push_back(*own);
  for (const std::string_view name : {LOG_FILE, RUN_LOG_FILE, std::string_view("wexel_connector.log"),
                                      std::string_view("agent.log")}) {
    paths.push_back(data_dir / std::string(name));
  }
  // The first regular file wins, even when it is empty or cannot be read; later names are tried
  // only if earlier ones do not exist as files.
  for (const fs::path& path : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    return read_tail_lines(path, kReadLimit, max_lines).value_or(std::vector<std::string>{});
  }
  return {};
}

}  // namespace tally_agent::connector_diagnostics
