/*
 * Exercises the parts the agent depends on and turns the results into a JSON verdict, an exit code
 * and a report file. Each probe signals failure by throwing, usually through require; the check
 * wrapper in self_test_verdict catches that, records it and moves on to the next probe. Probes
 * that write do so in subfolders of one private temporary folder, created on first use and removed
 * when the verdict is complete. The settings probe is different: it reads the real installation's
 * config.json and changes nothing.
 */
#include "tally_agent/tray/self_test.hpp"

#include <cxxabi.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "platform/data_protection.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/store/sqlite_wrapper.hpp"
#include "tally_agent/supervisor/recovery/repair_journal.hpp"
#include "tally_agent/supervisor/recovery/repair_lock.hpp"
#include "tally_agent/sync/voucher_sync_chunk.hpp"
#include "tally_agent/tally/governance/tally_operation_class.hpp"
#include "tally_agent/tally/transport/import_response.hpp"
#include "tally_agent/tally/transport/tally_transport_result.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace tally_agent::tray {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDetailChars = 500;
constexpr std::size_t kTraceChars = 2000;

// The message is built before the call even when the condition holds, so its parts must be valid
// to read on success as well.
void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// typeid on a reference to a polymorphic type yields the thrown type, so a runtime_error caught as
// std::exception is still reported as std::runtime_error. The demangled buffer is allocated with
// malloc and must be freed after the copy; freeing null is harmless. If demangling fails, the raw
// name is used.
std::string kind_name(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : typeid(e).name();
  std::free(demangled);
  return name;
}

// Keeps the end of the text: for 2300 bytes and a limit of 2000, the copy starts at byte 300.
std::string tail(const std::string& text, std::size_t chars) {
  return text.size() <= chars ? text : text.substr(text.size() - chars);
}

// A folder only this user can enter, under a fresh random name: nothing another user placed
// in the shared temporary folder (a link, a file of a guessed name) is ever written through.
class PrivateFolder {
 public:
  explicit PrivateFolder(const fs::path& root) {
    std::string pattern = (root / "wexel-selftest-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why it needs a writable buffer,
    // and creates the folder with access for its owner only.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a private temporary folder");
    path_ = pattern;
  }
  ~PrivateFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  fs::path sub(const std::string& name) const {
    const fs::path dir = path_ / name;
    // Asking for the same name twice is allowed: create_directory does not fail on an existing
    // directory. The store check relies on this.
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    return dir;
  }

 private:
  fs::path path_;
};

fs::path system_temp() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

// config.json of this installation, looked for where the connector resolves its data
// directory (the override, then the folders in the order they are tried) without creating or
// probing any of them: the first folder that holds one.
fs::path installation_settings_file() {
  const DataDirInputs inputs = DataDirInputs::from_environment();
  // An override settles the location by itself, whether or not the file exists there.
  if (inputs.override_dir) return fs::path(*inputs.override_dir) / CONFIG_FILE;
  std::vector<fs::path> folders;
  if (inputs.xdg_data_home) folders.push_back(fs::path(*inputs.xdg_data_home) / "wexel-connector");
  folders.push_back(inputs.home / ".local" / "share" / "wexel-connector");
  folders.push_back(inputs.home / ".wexel-tally-connector");
  for (const auto& folder : folders) {
    std::error_code ec;
    if (fs::exists(folder / CONFIG_FILE, ec)) return folder / CONFIG_FILE;
  }
  // No folder holds the file, so the preferred path is returned and settings_probe then sees a
  // first start. The list is never empty, because the two home folders are always added.
  return folders.front() / CONFIG_FILE;
}

// The tray settings read as the tray reads them: no file is a first start; a file that is
// there must be one JSON object, or the tray and the connector would start without their
// settings. The file's bytes never reach the verdict (it may hold a firm token).
void settings_probe(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  std::string why;
  if (read_json_object_file(file, &why)) return;
  // Only two reasons have their own wording; any other is reported as a parse failure.
  const std::string what = why == "unreadable" ? "cannot be read" : why == "not an object" ? "is not a JSON object" : "is not JSON";
  throw std::runtime_error("the settings file " + file.string() + " " + what);
}

// Covers creating a table, a committed transaction with bound parameters and a query. Exactly one
// row with the stored value must come back, so a write that is silently lost fails the check.
void sqlite_probe(const fs::path& db_file) {
  sqlite::Connection db(db_file);
  db.exec_script("CREATE TABLE probe (id INTEGER PRIMARY KEY, value TEXT)");
  db.exec_script("BEGIN");
  db.execute("INSERT INTO probe (id, value) VALUES (?, ?)", {1, "ok"});
  db.exec_script("COMMIT");
  const auto rows = db.query("SELECT value FROM probe WHERE id = ?", {1});
  require(rows.size() == 1 && rows[0].text("value") == "ok", "the probe row did not read back");
}

// Runs the parsers on tiny fixed inputs without contacting Tally. The import parser is tested both
// ways: one created record must be accepted and an empty response refused, so a parser that
// accepts everything would fail.
void bundle_probe() {
  const auto parsed = vouchers::parse_vouchers_xml("", "CO");
  require(parsed.ok() && parsed.vouchers.empty(), "an empty voucher answer did not give an empty list");
  require(parse_import_response("<RESPONSE><CREATED>1</CREATED><ERRORS>0</ERRORS></RESPONSE>").accepted,
          "a created import answer was not accepted");
  require(!parse_import_response("<RESPONSE></RESPONSE>").accepted, "an empty import answer was accepted");
  transport::SuccessArgs args;
  args.request_id = "r";
  args.operation = "OP";
  require(transport::TallyTransportResult::success("<x/>", args).ok(), "a successful transport result is not ok");
}

void journal_probe(const fs::path& dir) {
  recovery::RepairJournal journal(dir / "j.json");
  (void)journal.get("SELFTEST");
  const auto started = journal.start("SELFTEST", "SELFTEST");
  require(started.ok(), "the repair could not be started: " + started.error);
  // A second journal object on the same path does the reading, so the record must be visible
  // beyond the object that wrote it.
  require(recovery::RepairJournal(dir / "j.json").get("SELFTEST").has_value(), "no record for the started repair");
}

void lock_probe(const fs::path& dir) {
  recovery::RepairLock lock(dir / "probe.lock");
  // The lock file sits in a fresh folder, so no earlier holder can explain a refusal. This
  // process's own id is given as the holder.
  const auto taken = lock.acquire("SELFTEST", "SELFTEST", static_cast<int>(::getpid()), std::nullopt, nullptr,
                                  time_format::now_epoch());
  require(taken.acquired, "the repair lock was not granted" + (taken.error.empty() ? "" : ": " + taken.error));
  lock.release();
}

void freshness_probe(const fs::path& dir, const std::string& version) {
  const fs::path file = dir / "freshness.json";
  const nlohmann::ordered_json beacon = {{"connector_version", version}, {"loop_sequence", 0}};
  std::string error;
  // The call first: the reason exists only once it has failed.
  const bool written = atomic_write_text(file, json_text::indented(beacon, false), {}, &error);
  require(written, "write failed: " + error);
  const auto back = read_ordered_json_file(file);
  // A missing key reads as an empty string, which cannot match, because the version passed in is
  // at least "unknown".
  require(back && back->is_object() && back->value("connector_version", std::string()) == version,
          "the version did not read back");
}

// A round trip: the secret is written in protected form, read back and compared with the original
// text. The two messages tell a failure to protect from a failure to unprotect.
void protection_probe(const fs::path& dir) {
  const fs::path file = dir / "protected" / "probe.bin";
  std::string error;
  const bool stored = platform::write_protected_secret(file, "selftest", "self-test", &error);
  require(stored, "protect failed: " + error);
  const auto back = platform::read_protected_secret(file);
  require(back.secret == std::string("selftest"), "unprotect failed: " + back.reason);
}

// Takes one voucher through the chunk life cycle in its required order: prepare, record an
// attempt, acknowledge, read back. The acknowledgement passes the checksum from the same identity
// that produced the journal row, so both describe the same content.
void chunk_probe(const fs::path& dir) {
  Database store(dir / "sync.db");
  try {
    vouchers::VoucherRecord record;
    record.company = "SELFTEST";
    record.guid = "selftest-1";
    record.alter_id = 1;
    record.voucher_type = "Sales";
    record.date = "2026-03-31";
    const auto identity = voucher_chunk_identity("SELFTEST", "Sales", "2026-03-31", {record});
    const auto prepared = store.prepare_voucher_sync_chunk(identity.journal_row());
    require(prepared.text("status") == "PREPARED", "the chunk was not prepared");
    require(store.record_voucher_sync_chunk_attempt(identity.chunk_id) == 1, "the attempt did not update one row");
    require(store.acknowledge_voucher_sync_chunk(identity.chunk_id, identity.payload_checksum),
            "the acknowledgement failed");
    const auto row = store.get_voucher_sync_chunk(identity.chunk_id);
    require(row && row->text("status") == "ACKNOWLEDGED", "the chunk did not read back as acknowledged");
  } catch (...) {
    // The store is closed on the failing path too, before the error travels on and the temporary
    // folder is removed.
    store.close();
    throw;
  }
  store.close();
}

// Pins three operation names to their classes. The message is just the name, which shows in the
// verdict which mapping changed.
void priority_probe() {
  require(classify_operation("COMPANY_IDENTITY_READ") == OperationClass::COMPANY_GUARD, "COMPANY_IDENTITY_READ");
  require(classify_operation("POST_VOUCHER") == OperationClass::POST, "POST_VOUCHER");
  require(classify_operation("VOZUDU VOUCHER COLLECTION") == OperationClass::VOUCHER_BACKFILL,
          "VOZUDU VOUCHER COLLECTION");
}

}  // namespace

// Case is ignored but the whole argument must match, so --SELF-TEST is accepted and --self-test=1
// is not.
bool is_self_test_argument(std::string_view argument) {
  const std::string a = ascii_lower(argument);
  return a == "--self-test" || a == "self-test" || a == "--selftest";
}

bool offline_requested(const std::vector<std::string>& arguments) {
  for (const auto& a : arguments) {
    if (ascii_lower(a) == "--offline") return true;
  }
  return false;
}

nlohmann::ordered_json self_test_verdict(const SelfTestOptions& options) {
  // A blank or throwing build version leaves "unknown" in place, and the checks still run.
  std::string version = "unknown";
  try {
    if (const std::string v = trim_text(build_version()); !v.empty()) version = v;
  } catch (const std::exception&) {
  }
  // The ordered object keeps insertion order, so results appear in the order the checks ran, with
  // a trace directly after the failure it belongs to.
  nlohmann::ordered_json checks = nlohmann::ordered_json::object();
  bool passed = true;
  // A failure is recorded under the check's name and does not stop the later checks, so a single
  // run can show several faults.
  const auto check = [&](const std::string& name, const std::function<void()>& body, bool critical = true) {
    try {
      body();
      checks[name] = "PASS";
    } catch (const std::exception& e) {
      const std::string detail = kind_name(e) + ": " + e.what();
      checks[name] = "FAIL: " + utf8_prefix(detail, kDetailChars);
      // C++ keeps no stack of a caught error: the trace names the check and the error.
      checks[name + "_traceback"] = tail("check " + name + " failed\n" + detail, kTraceChars);
      if (critical) passed = false;
    }
  };

  std::unique_ptr<PrivateFolder> scratch;
  const fs::path root = options.temp_root.empty() ? system_temp() : options.temp_root;
  const auto folder = [&](const std::string& name) {
    // The folder is created lazily, inside a running check. If it cannot be made, that check is
    // marked as failed instead of the error leaving this function without a verdict.
    if (!scratch) scratch = std::make_unique<PrivateFolder>(root);
    return scratch->sub(name);
  };
  // A supplied probe replaces the built-in one for the first check, and it also runs ahead of the
  // chunk probe below, so a simulated database failure fails both.
  const auto open_probe = options.open_database_probe ? options.open_database_probe : sqlite_probe;

  check("sqlite", [&] { open_probe(folder("sqlite") / "probe.db"); });
  check("bundle_import", bundle_probe);
  check("config", [] { settings_probe(installation_settings_file()); });
  check("journal", [&] { journal_probe(folder("journal")); });
  check("repair_lock", [&] { lock_probe(folder("repair_lock")); });
  check("freshness_write", [&] { freshness_probe(folder("freshness"), version); });
  check("dpapi", [&] { protection_probe(folder("dpapi")); });
  check("voucher_sync_recovery", [&] {
    // The store stands on the same embedded database as the first check.
    if (options.open_database_probe) open_probe(folder("store") / "probe.db");
    chunk_probe(folder("store"));
  });
  check("priority_policy", priority_probe);

  nlohmann::ordered_json verdict;
  verdict["status"] = passed ? "PASS" : "FAIL";
  verdict["version"] = version;
  // The flag is only recorded here; it does not change which checks run.
  verdict["offline"] = options.offline;
  verdict["checks"] = checks;
  return verdict;
}

int run_self_test(const SelfTestOptions& options) {
  const nlohmann::ordered_json verdict = self_test_verdict(options);
  const std::string text = json_text::indented(verdict, false);
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  // The verdict is printed before the report is attempted, so it reaches the output even if the
  // file cannot be written.
  out << text << std::endl;
  fs::path report = options.report_path;
  // An explicit path wins over the environment variable, and a blank variable counts as unset.
  if (report.empty()) {
    const std::string named = trim_text(env::get("WEXEL_SELFTEST_OUT").value_or(""));
    report = named.empty() ? system_temp() / "wexel_selftest_result.json" : fs::path(named);
  }
  // Written beside the target under a fresh name and renamed over it: a link planted at the
  // report's name is replaced, never followed. A failure is ignored, and a folder that does
  // not exist is not made.
  std::error_code ec;
  // A bare file name such as result.json has an empty parent path, so the current directory is
  // tested instead.
  if (fs::is_directory(report.parent_path().empty() ? fs::path(".") : report.parent_path(), ec)) {
    atomic_write_text(report, text);
  }
  // The exit code follows the verdict alone, not the report: 0 for PASS and 1 otherwise.
  return verdict["status"] == "PASS" ? 0 : 1;
}

}  // namespace tally_agent::tray
