// Evidence of what the connector was asking Tally when it hung or crashed: the request marker
// last_op.json and the phase file current_op.json (each step's record written in place over the
// last, tally_marker_file.hpp, so a step costs no flush of the disk), optional answer dumps in
// debug_xml/, and the in-memory context of the last import. One TallyMarkers and one
// CrashContext per Tally client; every call is thread-safe and never throws.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/governance/tally_marker_file.hpp"

namespace tally_agent {

// The fixed facts of one request, set by the transport body once id and name are known.
struct TallyRequestInfo {
  std::string op;
  std::string id;
  std::size_t xml_len = 0;   // envelope length in characters
  std::string thread;        // the calling thread's logical name ("" = the current one)
  double timeout_seconds = 0;
};

class TallyMarkers {
 public:
  // `dump_xml`: debug_dump_xml() (data_dir.hpp) in production.
  TallyMarkers(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall, bool dump_xml);

  // last_op.json: op, id, time, status, xml_len, then `extra` (an extra key replaces a base key
  // in place, so a non-200 answer's numeric "status" stands where the word FAIL would).
  void write_marker(const TallyRequestInfo& request, std::string_view status,
                    const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) const noexcept;
  // current_op.json: op, id, phase, thread, time, timeout_seconds, then `extra`.
  void write_phase(const TallyRequestInfo& request, std::string_view phase,
                   const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) const noexcept;
  // With dumps on, writes the answer to debug_xml/<id>_<op>_resp.xml (invalid UTF-8 dropped).
  void dump_answer(std::string_view request_id, std::string_view op, std::string_view answer) const noexcept;

  bool dump_xml() const { return dump_xml_; }
  std::filesystem::path last_op_file() const { return data_dir_ / "last_op.json"; }
  std::filesystem::path current_op_file() const { return data_dir_ / "current_op.json"; }
  std::filesystem::path dump_dir() const { return data_dir_ / "debug_xml"; }

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<WallClock> wall_;
  bool dump_xml_;
  std::shared_ptr<MarkerFile> last_op_;
  std::shared_ptr<MarkerFile> current_op_;
};

// A marker file's JSON object as a reader in this process takes it (read_marker_text, never
// half of one record and half of the next); nothing when missing, unreadable or not an object.
std::optional<nlohmann::json> read_marker_object(const std::filesystem::path& path);

// The last import request of a client, kept for the status collector's crash report.
struct ImportCrashContext {
  std::string req_id;
  std::string op = "IMPORT";
  std::string xml;
  double timestamp = 0;
  std::optional<std::string> error;
};

class CrashContext {
 public:
  void set_import(std::string req_id, std::string xml, double timestamp);
  // Stores the failure only when the context still belongs to that request.
  void set_error(std::string_view req_id, std::string message);
  std::optional<ImportCrashContext> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<ImportCrashContext> context_;
};

}  // namespace tally_agent
