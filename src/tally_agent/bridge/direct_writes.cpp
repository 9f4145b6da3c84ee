/*
 * Runs five kinds of master write against Tally through one shared routine, each kind described by
 * a constant record of accepted keys, defaults, messages and log formats. A payload is read,
 * checked for characters XML cannot carry, checked against the open company and then for a name.
 * After that, supplied XML is posted as it is, or a structured create is made where the kind
 * allows one. Refusals and exceptions derived from std::exception come back as failed results, and
 * the journal object serves here only for the company check.
 */
#include "tally_agent/bridge/direct_writes.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tally_agent/bridge/journaled_write.hpp"
#include "tally_agent/bridge/payload_fields.hpp"
#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_posting.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;
using Keys = std::vector<std::string_view>;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// Bounds how much of Tally's reply is copied into a raw XML answer.
constexpr std::size_t kResponseChars = 5000;

// A payload value of a kind no name, parent or XML can be (a list, a map, a flag).
class PayloadTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The first of `keys` whose value is present and not empty, as text; empty text when none.
std::string first_value(const ordered_json& payload, const Keys& keys) {
  // Key order is precedence. Null, empty text, 0, false and empty containers are passed over;
  // other numbers become text, so 42 gives "42". Emptiness is judged before any trimming, so a
  // text of blanks still ends the search.
  for (const std::string_view key : keys) {
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) continue;
    if (it->is_string()) {
      if (!it->get_ref<const std::string&>().empty()) return it->get<std::string>();
      continue;
    }
    if (it->is_number()) {
      if (*it == 0) continue;
      return it->dump();
    }
    if (it->is_boolean() && !it->get<bool>()) continue;
    if ((it->is_array() || it->is_object()) && it->empty()) continue;
    // Reached by true and by a filled list or map. It throws even if a later key holds usable
    // text, so a malformed value is reported rather than replaced by an alias.
    throw PayloadTypeError("payload value '" + std::string(key) + "' is a " + it->type_name() + ", not a text");
  }
  return {};
}

// Lists key names only, which keeps the payload's values out of the error log.
std::string payload_keys(const ordered_json& payload) {
  std::string out = "[";
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (out.size() > 1) out += ", ";
    out += "'" + it.key() + "'";
  }
  return out + "]";
}

// Null becomes empty text and a string is returned without quotes; any other value is given as its
// JSON form.
std::string result_text(const CommandResult& result, std::string_view key) {
  const auto& value = result.get(key);
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Keeps null apart from empty text, so an answer can show that no value was given.
ordered_json text_or_null(const CommandResult& result, std::string_view key) {
  const auto& value = result.get(key);
  return value.is_null() ? ordered_json(nullptr) : ordered_json(result_text(result, key));
}

}  // namespace

// What tells the five executors apart.
struct DirectWrites::Kind {
  std::string_view op;  // the command type, also the prefix of its log lines and error code
  std::vector<std::string_view> name_keys;
  std::string_view name_field;
  std::vector<std::string_view> parent_keys;  // empty: the master has no parent
  // Used when no parent key yields text after trimming.
  std::string_view default_parent;
  std::string_view parent_field;
  bool has_units;
  bool light_company_check;  // ledgers and groups: a lighter check by the name Tally shows
  // Completes the message of the light company check, so it stays empty for kinds that do not use
  // that check.
  std::string_view guard_noun;
  std::string_view missing_name;
  // Its placeholders must match the arguments run() passes: company, name, parent and XML length,
  // or the same without the parent when parent_keys is empty.
  const char* raw_line;
  std::string_view structured_type;  // empty: XML required
  std::string_view missing_xml;
  // Takes company, name and parent, plus units when has_units is set.
  const char* structured_line;
  // Fallback message for when the structured create fails without an error text of its own.
  std::string_view create_failed;
};

namespace {

// These records are filled by position, so a field added to or moved within Kind must be changed
// in all five. For a ledger, "group" wins over "parent" when both hold text.
const DirectWrites::Kind kLedger{
    "CREATE_LEDGER", {"ledger_name", "name", "ledgerName", "LEDGERNAME"}, "ledger_name",
    {"group", "under", "parent", "parent_group"}, "Sundry Debtors", "group", false, true, "ledger",
    "Ledger name required", "CREATE_LEDGER_RAW_XML | company=%s ledger=%s group=%s xml_len=%d", "ledger", "",
    "CREATE_LEDGER_STRUCTURED | company=%s ledger=%s group=%s", "Master creation failed"};
// Here "parent" comes first and "group" last, the reverse of the ledger's preference.
const DirectWrites::Kind kGroup{
    "CREATE_GROUP", {"group_name", "name", "ledger_name"}, "group_name", {"parent", "under", "parent_group", "group"},
    "Primary", "parent", false, true, "group", "Group name required",
    "CREATE_GROUP_RAW_XML | company=%s group=%s parent=%s xml_len=%d", "group", "",
    "CREATE_GROUP_STRUCTURED | company=%s group=%s parent=%s", "Group creation failed"};
// The only kind with units. Its company check goes through the journal object, not the light one.
const DirectWrites::Kind kStockItem{
    "CREATE_STOCK_ITEM", {"stock_item_name", "name", "item_name", "ledger_name"}, "stock_item_name",
    {"parent", "under", "stock_group", "group"}, "Primary", "parent", true, false, "", "Stock item name required",
    "CREATE_STOCK_ITEM_RAW_XML | company=%s item=%s parent=%s xml_len=%d", "stockitem", "",
    "CREATE_STOCK_ITEM_STRUCTURED | company=%s item=%s parent=%s units=%s", "Stock item creation failed"};
// No parent keys and no structured type: a unit can be created only from supplied XML.
const DirectWrites::Kind kUnit{
    "CREATE_UNIT", {"unit_name", "symbol", "name", "unit"}, "unit_name", {}, "", "", false, false, "",
    "Unit name/symbol required", "CREATE_UNIT_RAW_XML | company=%s unit=%s xml_len=%d", "",
    "Unit creation requires the full unit XML from the backend.", "", ""};
const DirectWrites::Kind kAlterLedger{
    "ALTER_LEDGER", {"ledger_name", "name", "ledgerName"}, "ledger_name", {}, "", "", false, false, "",
    "Ledger name required", "ALTER_LEDGER_RAW_XML | company=%s ledger=%s xml_len=%d", "",
    "Ledger alter requires the full alter XML from the backend.", "", ""};

}  // namespace

DirectWrites::DirectWrites(std::shared_ptr<TallyClient> tally, std::shared_ptr<TallyPosting> posting,
                           JournaledWrites& journal)
    : tally_(std::move(tally)), posting_(std::move(posting)), journal_(journal) {}

CommandResult DirectWrites::cmd_create_ledger_raw(const ordered_json& payload) const { return run(kLedger, payload); }
CommandResult DirectWrites::cmd_create_group_raw(const ordered_json& payload) const { return run(kGroup, payload); }
CommandResult DirectWrites::cmd_create_stock_item_raw(const ordered_json& payload) const {
  return run(kStockItem, payload);
}
CommandResult DirectWrites::cmd_create_unit_raw(const ordered_json& payload) const { return run(kUnit, payload); }
CommandResult DirectWrites::cmd_alter_ledger_raw(const ordered_json& payload) const {
  return run(kAlterLedger, payload);
}

std::map<std::string, DirectWrites::Executor, std::less<>> DirectWrites::executors() const {
  std::map<std::string, Executor, std::less<>> out;
  // The functions capture this object's address, so the map must not be used after the object is
  // gone. The Kind pointers refer to constants that live as long as the program.
  for (const Kind* kind : {&kLedger, &kGroup, &kStockItem, &kUnit, &kAlterLedger}) {
    out.emplace(std::string(kind->op), [this, kind](const ordered_json& payload) { return run(*kind, payload); });
  }
  return out;
}

CommandResult DirectWrites::run(const Kind& kind, const ordered_json& given) const {
  // Anything but an object is treated as an empty one, so the key lookups simply find nothing.
  // Payload and op are set outside the try block because the handlers need them.
  const ordered_json payload = given.is_object() ? given : ordered_json::object();
  const std::string op(kind.op);
  try {
    const bool has_parent = !kind.parent_keys.empty();
    const std::string name = trim_text(first_value(payload, kind.name_keys));
    std::string parent;
    if (has_parent) {
      parent = trim_text(first_value(payload, kind.parent_keys));
      if (parent.empty()) parent = std::string(kind.default_parent);
    }
    const std::string company = trim_text(first_value(payload, {"company", "company_name", "tally_company_name"}));
    // Unlike the name and company, the XML is not trimmed and is posted exactly as given.
    const std::string xml = first_value(payload, {"xml", "tally_xml", "envelope", "request_xml"});

    // Every answer names the master it was about.
    const auto answer = [&](bool success) {
      CommandResult r;
      r.set("success", success);
      return r;
    };
    const auto about = [&](CommandResult r, bool with_company) {
      r.set(kind.name_field, name);
      if (has_parent) r.set(kind.parent_field, parent);
      if (with_company) r.set("expected_company", company);
      return r;
    };
    const auto refused = [&](std::string_view code, const std::string& message, bool with_company) {
      return about(answer(false).set("error_code", std::string(code)).set("error_message", message), with_company);
    };

    // Checked before anything goes to Tally, the company check included: escaping cannot make
    // such a character well-formed, and Tally would get a broken request.
    if (const auto bad = payload_fields::text_xml_cannot_carry(payload)) {
      const std::string character = code_point_label(bad->character);
      logger().warning(op + "_INVALID_NAME | field=%s char=%s — XML cannot carry it; nothing sent", bad->field,
                       character);
      return refused("INVALID_MASTER_NAME",
                     "The payload's " + bad->field + " holds a character that XML cannot carry (" + character +
                         "); nothing was sent to Tally.",
                     true)
          .set("nothing_sent", true);
    }

    // With no company named, neither check runs. Raw XML can still be posted in that case, while a
    // structured create is refused further down with MISSING_COMPANY.
    if (!company.empty()) {
      if (kind.light_company_check) {
        std::optional<std::string> active;
        try {
          active = TallyCompanies(*tally_).get_active_company();
        } catch (const std::exception& error) {
          logger().warning(op + "_COMPANY_GUARD_FAILED | company=%s error=%s", company, error.what());
          // Failing to learn the open company blocks the write, since it could otherwise land in
          // the wrong books.
          return refused("COMPANY_GUARD_FAILED",
                         "Could not verify active Tally company before creating " + std::string(kind.guard_noun) +
                             ". Retry after confirming Tally is open with the correct company.",
                         true);
        }
        const std::string current = trim_text(active.value_or(""));
        // Names are compared in folded form, but the message shows them as written. An empty
        // answer from Tally is not taken as a mismatch and lets the write go on.
        if (!current.empty() && fold_name(current) != fold_name(company)) {
          logger().warning(op + "_WRONG_COMPANY | expected=%s active=%s — blocking", company, current);
          return refused("COMPANY_CHANGED",
                         "Company changed: expected '" + company + "', but Tally has '" + current + "' open. Open '" +
                             company + "' in Tally and retry.",
                         true)
              .set("active_company", current);
        }
      } else if (const auto guard = journal_.verify_active_company(company)) {
        // The check returns a value only when it objects: first is the error code, second the
        // message.
        return refused(guard->first, guard->second, true);
      }
    }
    // Tested after the company, so a payload with both problems reports the company first.
    if (name.empty()) return refused("MISSING_NAME", std::string(kind.missing_name), false);

    // XML takes precedence over the structured route. Name and parent then serve only the log and
    // the answer; they are not merged into the XML or compared with it.
    if (!xml.empty()) {
      if (has_parent) {
        logger().info(kind.raw_line, company, name, parent, xml.size());
      } else {
        logger().info(kind.raw_line, company, name, xml.size());
      }
      const CommandResult post = posting_->post_voucher_for_job(ordered_json{{"xml", xml}});
      // Prefers error_message, then message, and stays null when the post gave neither.
      const ordered_json message =
          post.get("error_message").is_null() ? text_or_null(post, "message") : text_or_null(post, "error_message");
      return about(answer(post.success()).set("mode", "raw_xml"), true)
          .set("response_xml", utf8_prefix(result_text(post, "response_xml"), kResponseChars))
          .set("error_message", message)
          .set("error_code", text_or_null(post, "error_code"));
    }

    // Units and ledger alterations end here when no XML came.
    if (kind.structured_type.empty()) return refused("MISSING_XML", std::string(kind.missing_xml), true);
    if (company.empty()) {
      return refused("MISSING_COMPANY", "Company name required for structured " + op + " without XML", false);
    }
    // create_master takes a unit for every kind, so ledgers and groups pass "Nos" as well; a stock
    // item passes it only when its own unit keys are empty.
    std::string units = "Nos";
    if (kind.has_units) {
      units = trim_text(first_value(payload, {"units", "base_unit", "uom"}));
      if (units.empty()) units = "Nos";
      logger().info(kind.structured_line, company, name, parent, units);
    } else {
      logger().info(kind.structured_line, company, name, parent);
    }
    const CommandResult created = posting_->create_master(company, kind.structured_type, name, parent, units);
    CommandResult r = about(answer(created.success()).set("mode", "structured_master_create"), true);
    // The error fields are set to null explicitly, so both outcomes of a structured create carry
    // the same keys.
    if (created.success()) return r.set("error_code", nullptr).set("error_message", nullptr);
    const std::string error = result_text(created, "error");
    return r.set("error_code", "MASTER_CREATE_EXECUTOR_ERROR")
        .set("error_message", error.empty() ? std::string(kind.create_failed) : error);
  } catch (const PayloadTypeError& error) {
    // A ledger has its own code for an unusable value: {"name": ["Cash"]} gives
    // CREATE_LEDGER_EXECUTOR_ERROR here, but CREATE_GROUP_ERROR for a group. This handler must
    // stay ahead of the general one, which would also catch the type.
    if (kind.op == kLedger.op) {
      logger().error("CREATE_LEDGER_EXECUTOR_ERROR | payload_keys=%s error=%s", payload_keys(payload), error.what());
      CommandResult r;
      return r.set("success", false)
          .set("error_code", "CREATE_LEDGER_EXECUTOR_ERROR")
          .set("error_message", std::string("Internal connector CREATE_LEDGER executor error: ") + error.what());
    }
    logger().error(op + "_ERROR | error=%s", error.what());
    return CommandResult::failure(op + "_ERROR", error.what());
  } catch (const std::exception& error) {
    // Other failures, a ledger's included, get the plain form, such as CREATE_LEDGER_ERROR.
    logger().error(op + "_ERROR | error=%s", error.what());
    return CommandResult::failure(op + "_ERROR", error.what());
  }
}

}  // namespace tally_agent
