/*
 * Turns codes, versions and JSON records into the wording of the tray's dialogs. An update outcome
 * is looked up in a fixed table, with separate routes for errors and for codes the table lacks, so
 * an unlisted code still gets a sentence. A repair result is read field by field from a record
 * that may be incomplete, and ends as a text or as nothing. The one thing kept between calls is
 * the table, which is built once and then only read.
 */
#include "tally_agent/tray/state/tray_texts.hpp"

#include <map>

#include "tally_agent/common/log_format.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"

namespace tally_agent::tray {

namespace {

using log::format_message;

// "{v}" stands for the running version.
const std::map<std::string, std::string, std::less<>>& update_texts() {
  // Built on the first call; the language guarantees a single construction even when several
  // threads arrive together. It is const from then on, so lookups need no lock.
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"NONE", "You have the latest version (v{v})."},
      {"UP_TO_DATE", "You have the latest version (v{v})."},
      {"TERMS_ACCEPTANCE_REQUIRED",
       "A new version is available, but its terms must first be accepted in Halvorine. Your current version "
       "(v{v}) keeps running."},
      {"INSTALLER_STARTED", "The new version is being installed. The connector will be back by itself in about a minute."},
      {"UPDATE_IN_PROGRESS", "An update is already being installed or checked. Nothing else is needed."},
      {"UPDATE_POSTPONED",
       "Not installed now. The connector installs it by itself within the hour, at a moment when it is not working "
       "for you. Your current version (v{v}) keeps running."},
      {"DEFERRED_BUSY",
       "A new version is ready, but the connector is in the middle of a job from Halvorine. It tries again every 2 "
       "minutes and installs it by itself at the first quiet moment; if it stays busy for half an hour, it briefly "
       "stops taking new jobs (never during a bill posting) so the update can go in. Your current version (v{v}) "
       "keeps running."},
      {"NO_ROLLBACK_INSTALLER",
       "A new version is available, but this PC does not have the installer of its current version (v{v}) that "
       "would be needed to undo the update. Install the latest version once from " +
           std::string(DOWNLOAD_SITE_URL) + "; after that, updates install by themselves."},
      {"ARTIFACT_CHANGED_ON_DISK",
       "The downloaded update changed on this PC before it was installed, so it was not used. It will be downloaded "
       "again on the next check."},
      {"INSTALLER_LAUNCH_FAILED",
       "The update could not be started, so nothing was changed. Your current version (v{v}) keeps running."},
      {"RELEASE_PREVIOUSLY_FAILED",
       "A new version is available, but it failed to install on this PC before, so it is not retried automatically. "
       "Your current version (v{v}) keeps running."},
      {"RELEASE_NO_LONGER_OFFERED",
       "The update that was waiting has been withdrawn. Your current version (v{v}) keeps running."},
      {"DEV_MODE", "Update checks only work in the installed connector."},
  };
  return texts;
}

std::string with_version(std::string text, std::string_view version) {
  // The search resumes behind the inserted version, so a version that itself contained the mark
  // could not make this loop endless. With version "1.2.0", "(v{v})" becomes "(v1.2.0)" and the
  // next search starts five characters after the mark's position.
  for (std::size_t at = text.find("{v}"); at != std::string::npos; at = text.find("{v}", at + version.size())) {
    text.replace(at, 3, version);
  }
  return text;
}

// Missing and null both give an empty string, so callers need one test for "no value". A string
// comes back without quotes; another type comes back as its JSON text, for example the number 5 as
// "5". The caller must have checked that the record is an object.
std::string text_field(const nlohmann::ordered_json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

// The placeholders are filled in order, so the running version is passed twice: once as what is
// installed now and once as what would be put back.
std::string update_confirm_text(std::string_view new_version, std::string_view running_version) {
  return format_message(
      "Version %s of Wexel Connector is ready (you have v%s).\n\nInstall it now? The connector closes for about a "
      "minute and comes back by itself; for five minutes afterwards it checks itself, and puts v%s back on its own "
      "if anything is wrong.",
      {new_version, running_version, running_version});
}

std::string update_outcome_text(const std::optional<std::string>& outcome, std::string_view running_version) {
  const std::string code = trim_text(outcome.value_or(""));
  // This is a prefix test, because the reason travels in the same string. It has to come before
  // the table lookup, which matches whole codes only.
  if (code.rfind("ERROR", 0) == 0) {
    std::string reason;
    // Splits at the first colon only: "ERROR: connect: timed out" gives "connect: timed out". A
    // bare "ERROR", or one with nothing after the colon, falls through to "unknown error".
    if (const auto colon = code.find(':'); colon != std::string::npos) reason = trim_text(code.substr(colon + 1));
    if (reason.empty()) reason = "unknown error";
    // The reason can be an exception's text of unknown length, so it is cut to 160 before it goes
    // into the sentence.
    return format_message(
        "Could not check for updates (%s). Your current version (v%s) keeps running. Check the internet connection "
        "and try again.",
        {utf8_prefix(reason, 160), running_version});
  }
  if (const auto it = update_texts().find(code); it != update_texts().end()) {
    return with_version(it->second, running_version);
  }
  // The fallback for codes without a table entry shows the code itself. An absent or empty outcome
  // also lands here, as the table has no empty key, and reads "no answer".
  return format_message("Update check finished: %s. Your current version (v%s) keeps running.",
                        {code.empty() ? std::string("no answer") : code, running_version});
}

std::string exit_confirm_text(bool starts_at_login, std::string_view program) {
  std::string text =
      "Exit Wexel Connector?\n\nEntries from Halvorine will NOT reach Tally from this PC until the connector is "
      "started again. ";
  text += starts_at_login ? "It starts by itself when you next log in to this PC, or start it again"
                          : "It does not start by itself when you log in; start it again";
  // Completes the sentence left open above. A known program goes on a line of its own without a
  // full stop, so that the path can be copied as it stands.
  text += program.empty() ? std::string(" the way you started it.") : " with:\n" + std::string(program);
  return text + "\n\nExit now?";
}

std::string repair_confirm_text(std::string_view status_report) {
  return std::string(status_report) +
         "\n\nRepair switches automatic restart back on and restarts the connector cleanly (about one minute). The "
         "icon disappears and comes back.\n\nRepair now?";
}

std::string repair_pairing_confirm_text(std::string_view firm_id) {
  // An empty firm means that the PC is not linked. The question is still asked in that case, since
  // pairing anew is also offered when the connector cannot connect.
  std::string text = firm_id.empty() ? std::string("This PC is not linked.")
                                     : format_message("This PC is linked to firm %s.", {firm_id});
  return text +
         "\n\nRe-pair UNLINKS this PC. Entries will not reach Tally from this PC until someone signed in to Halvorine "
         "approves the new pairing code, which opens in the browser.\n\nUse this only if this PC is linked to the "
         "wrong firm, or the connector cannot connect.\n\nRe-pair this PC now?";
}

std::optional<std::string> repair_result_text(const std::optional<nlohmann::ordered_json>& result) {
  if (!result || !result->is_object()) return std::nullopt;
  std::string kind = text_field(*result, "kind");
  // A record without a kind counts as an ordinary repair, so it still gets a window.
  if (kind.empty()) kind = "REPAIR";
  if (kind == "REMOTE") return std::nullopt;
  const std::string outcome = text_field(*result, "outcome");
  // Tested before the kind is looked at, so a refused Repair and a refused Re-pair show the same
  // busy text.
  if (outcome == "REFUSED_BUSY") return std::string(BUSY_TEXT);
  // Must stand before the plain RESTARTED case below, which would otherwise catch a Re-pair too
  // and leave out the pairing step.
  if (outcome == "RESTARTED" && kind == "REPAIR_PAIRING") {
    return std::string(
        "Re-pair: this PC has been unlinked and restarted.\n\nA browser page opens to approve the new pairing code. "
        "If it does not, right-click the Wexel Connector icon and choose 'Pair this PC'.");
  }
  if (outcome == "RESTARTED") return std::string("Repair finished: the connector was restarted and automatic restart is ON.");
  // What remains is a repair that did not restart the connector. The "blocked" field is preferred
  // as the reason, then the outcome code, then a fixed phrase, so the brackets are never empty.
  std::string why = text_field(*result, "blocked");
  if (why.empty()) why = outcome;
  if (why.empty()) why = "unknown reason";
  return format_message("Repair could not restart the connector (%s).\n\nRestart the PC; if the problem stays, contact support.",
                        {why});
}

}  // namespace tally_agent::tray
