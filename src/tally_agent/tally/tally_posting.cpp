/*
 * Sends vouchers and new masters to Tally and turns the raw import answers into results a job can
 * report. A voucher job is read from its payload, its stock lines are checked against the local
 * store, its party ledger may be renamed to fit the company's ledgers, and only then is it sent,
 * once. The answer is classified as proven or blocked, and a proven one is searched for the
 * voucher id. Master creation shares the same classifier but skips the stock check and the remap.
 * The ledger-name cache, guarded by its own mutex, is the state that calls share and change.
 */
#include "tally_agent/tally/tally_posting.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <pugixml.hpp>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/common/xml_answer.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/masters/master_requests.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_masters.hpp"
#include "tally_agent/tally/transport/import_response.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

constexpr double kDefaultLedgerCacheTtlS = 120.0;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Matching is case-sensitive: the classifier passes an upper-cased answer, so the words must be
// written in upper case too.
bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return haystack.find(w) != std::string::npos; });
}

ImportClassification classification(std::string_view state, std::string_view code, std::string_view message,
                                     std::string evidence) {
  return ImportClassification{std::string(state), std::string(code), std::string(message), {std::move(evidence)}};
}

// The trimmed content of the first <tag ...> element (any case), or nothing when there is no
// such element; a self-closing one counts as empty. `lowered` is the answer in lower case.
std::optional<std::string> first_element_text(std::string_view answer, std::string_view lowered,
                                              std::string_view tag) {
  // The opening bracket is left without its ">" so that a tag with attributes is found as well;
  // the check of the next character then rules out longer names.
  const std::string open = "<" + std::string(tag);
  std::size_t from = 0;
  while ((from = lowered.find(open, from)) != std::string_view::npos) {
    const std::size_t after = from + open.size();
    if (after >= lowered.size()) return std::nullopt;
    const char next = lowered[after];
    if (next != '>' && next != '/' && !is_space(next)) {
      from = after;  // a longer tag name that merely starts the same way
      continue;
    }
    const std::size_t gt = lowered.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    // For "<guid/>" the character before ">" is the slash, so the element counts as present but
    // empty and no closing tag is looked for.
    if (lowered[gt - 1] == '/') return std::string();
    const std::size_t close = lowered.find("</" + std::string(tag), gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // Offsets found in the lowered copy are used on the original, which keeps the id's own letter
    // case. This holds only while both texts have the same byte length, as ASCII lowering
    // guarantees.
    return trim_text(answer.substr(gt + 1, close - gt - 1));
  }
  return std::nullopt;
}

// The own text (trimmed) of the first direct child named `name` in any letter case.
std::string child_text(const pugi::xml_node& parent, std::string_view name) {
  // The first child of that name decides, even when its text is empty; later ones of the same name
  // are not tried, and deeper descendants are not searched.
  for (const pugi::xml_node& child : parent.children()) {
    if (child.type() == pugi::node_element && ascii_lower(child.name()) == ascii_lower(name)) {
      return safe_text(child);
    }
  }
  return {};
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  // Runs of whitespace are skipped as a whole, so leading, trailing or doubled spaces yield no
  // empty words.
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The unit a line sends: the last word of its quantity ("5 Nos"), else what follows the
// last "/" of its rate ("100.00/Box"); empty when neither says.
std::string sent_unit_of(const pugi::xml_node& line) {
  std::string qty = child_text(line, "ACTUALQTY");
  // The billed quantity is only a stand-by for an empty actual quantity; the two are not compared.
  if (qty.empty()) qty = child_text(line, "BILLEDQTY");
  if (std::any_of(qty.begin(), qty.end(), is_space)) {
    const auto words = split_words(qty);
    // A quantity of a single word is a bare number with no unit, so control falls through to the
    // rate.
    if (words.size() > 1) return words.back();
  }
  const std::string rate = child_text(line, "RATE");
  const std::size_t slash = rate.rfind('/');
  if (slash != std::string::npos) return trim_text(std::string_view(rate).substr(slash + 1));
  return {};
}

InventoryCheck refuse(std::string code, std::string message) { return InventoryCheck{false, std::move(code), std::move(message)}; }

double ledger_cache_ttl_s() {
  const auto raw = env::get("WEXEL_PARTY_LEDGER_CACHE_TTL_SEC");
  if (!raw) return kDefaultLedgerCacheTtlS;
  const std::string text = trim_text(*raw);
  char* end = nullptr;
  // strtod stops at the first character it cannot use, so the end pointer must reach the end of
  // the text: "60" is accepted, "60s" throws, and so does a blank value. When raised during a
  // posting, maybe_remap_party_ledger catches the error and the voucher goes out without a remap.
  const double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) {
    throw std::invalid_argument("WEXEL_PARTY_LEDGER_CACHE_TTL_SEC is not a number: '" + *raw + "'");
  }
  return value;
}

// A missing key, a value that is not a string and an empty string all count as absent, which is
// what lets the caller fall back to the second key name.
std::optional<std::string> payload_text(const nlohmann::ordered_json& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

// The ordered JSON type keeps these keys in the order written here.
nlohmann::ordered_json ImportClassification::to_json() const {
  return nlohmann::ordered_json{{"state", state}, {"code", code}, {"message", message}, {"evidence", evidence}};
}

// Success has to be shown: an answer that is empty, carries a line error or is not accepted by the
// import parser ends as blocked, each with its own code.
ImportClassification classify_import_result(std::optional<std::string_view> answer) {
  if (!answer || answer->empty()) {
    return classification(IMPORT_BLOCKED, "OFFLINE", "No response from Tally during posting", "No Response");
  }
  // The evidence keeps at most the first 200 bytes, cut so that no UTF-8 character is split.
  const std::string evidence = utf8_prefix(*answer, 200);
  const std::string upper = ascii_upper(*answer);
  // The order of these tests sets the code when several words occur. A line error that mentions
  // both "Educational" and "date" is reported as EDUCATIONAL_MODE, because that test comes before
  // the period and date words. The words are looked for in the whole answer, not just inside the
  // error element.
  if (upper.find("<LINEERROR>") != std::string::npos) {
    if (upper.find("EDUCATIONAL") != std::string::npos) {
      return classification(IMPORT_BLOCKED, "EDUCATIONAL_MODE", "Educational mode restricted", evidence);
    }
    if (contains_any(upper, {"ACCESS", "SECURITY", "PERMISSION", "NOT AUTHORISED", "NOT AUTHORIZED"})) {
      return classification(IMPORT_BLOCKED, "SECURITY_BLOCKED", "Security blocked (check user rights in Tally)",
                            evidence);
    }
    if (contains_any(upper, {"LOCK", "PERIOD", "DATE", "BACK-DATED", "BACKDATED"})) {
      return classification(IMPORT_BLOCKED, "PERIOD_OR_DATE_BLOCKED", "Posting blocked due to lock/date restrictions",
                            evidence);
    }
    return classification(IMPORT_BLOCKED, "LINEERROR", "Tally rejected posting (LINEERROR)", evidence);
  }
  // The import record's verdict also refuses EXCEPTIONS above 0 and a line error written in
  // another form (attributes, other case): Tally left the voucher out in both cases.
  if (parse_import_response(*answer).accepted) {
    return classification(IMPORT_PROVEN, "SUCCESS", "Voucher posting succeeded", evidence);
  }
  return classification(IMPORT_BLOCKED, "UNKNOWN_BLOCK", "Posting did not return a success signature", evidence);
}

std::string extract_tally_import_voucher_id(std::optional<std::string_view> answer) {
  if (!answer || trim_text(*answer).empty()) return {};
  const std::string lowered = ascii_lower(*answer);
  // The tags are tried in order of preference, not in the order they appear in the answer. With
  // "<LASTVCHID/>" and "<GUID>abc</GUID>", lastvchid gives empty text and is passed over,
  // lastmasterid is not found, and guid gives "abc".
  for (std::string_view tag : {"lastvchid", "lastmasterid", "guid", "vchkey", "masterid", "remoteid"}) {
    const auto text = first_element_text(*answer, lowered, tag);
    if (text && !text->empty()) return *text;
  }
  return {};
}

TallyPosting::TallyPosting(TallyClient& client, TallyPostingOptions options)
    : client_(client), options_(std::move(options)) {
  // Hooks the caller left unset get working defaults here. The default lambdas hold a reference to
  // the client, so the client must outlive this object.
  if (!options_.wall) options_.wall = system_wall_clock();
  if (!options_.read_ledger_names) {
    options_.read_ledger_names = [&client](const std::string& company) {
      std::vector<std::string> names;
      // get_ledgers returns an empty list on failure as well, so an empty result here does not
      // prove that the company has no ledgers.
      for (const auto& ledger : TallyMasters(client).get_ledgers(company)) {
        const auto it = ledger.find("name");
        if (it != ledger.end() && it->is_string()) names.push_back(it->get<std::string>());
      }
      return names;
    };
  }
  if (!options_.record_post_capability) {
    options_.record_post_capability = [&client](const std::string& company, const ImportClassification& result) {
      TallyCompanies(client).record_company_post_capability(company, result);
    };
  }
}

long long TallyPosting::elapsed_ms(double started) const {
  // The clock counts seconds and can be set back while a call runs: 10.0 to 10.25 gives 250,
  // whereas 10.0 to 9.0 would give -1000 and is raised to 0.
  return std::max(0LL, static_cast<long long>(std::llround((options_.wall->now() - started) * 1000.0)));
}

std::optional<std::string> TallyPosting::post_voucher(std::string_view xml, const std::optional<std::string>& req_id,
                                                      RequestOutcome* outcome) {
  RequestArgs args;
  args.timeout = options_.post_timeout_s;
  // A voucher is sent once. After a timeout Tally may already have booked it, so a second send
  // could enter the same voucher twice; keep both this and retry_on_timeout off.
  args.retries = 0;
  args.req_id = req_id;
  args.retry_on_timeout = false;
  args.io_priority = TallyClient::P_POST;
  args.op_name = "POST_VOUCHER";
  try {
    return client_.request(xml, args, outcome);
  } catch (const TallyEncodingError&) {
    throw;
  } catch (const std::exception& e) {
    logger().warning("POST_VOUCHER got no answer req_id=%s err=%s", req_id, e.what());
    return std::nullopt;
  }
}

CommandResult TallyPosting::post_voucher_for_job(const nlohmann::json& payload) {
  // Copying into the ordered type picks the overload below, which does the work; no outcome is
  // recorded on this route.
  return post_voucher_for_job(nlohmann::ordered_json(payload));
}

CommandResult TallyPosting::post_voucher_for_job(const nlohmann::ordered_json& payload, RequestOutcome* outcome) {
  // Timing starts before the stock check and the remap, so tally_call_ms also includes those steps
  // and a ledger read if the cache had expired.
  const double started = options_.wall->now();
  std::optional<std::string> xml;
  std::optional<std::string> company;
  std::optional<std::string> req_id;
  // A payload that is not an object leaves the fields empty and so ends in MISSING_XML below,
  // without an exception.
  if (payload.is_object()) {
    xml = payload_text(payload, "voucher_xml");
    if (!xml) xml = payload_text(payload, "xml");
    company = payload_text(payload, "target_company");
    // A company of blanks only is dropped, which means no ledger lookup for the remap and no
    // capability record later on.
    if (company && trim_text(*company).empty()) company.reset();
    req_id = payload_text(payload, "request_id");
    if (!req_id) req_id = payload_text(payload, "req_id");
  }
  CommandResult result;
  // Failure is set up front, so the error paths only add their code and message; the success path
  // builds a fresh result instead.
  result.set("success", false);
  if (!xml) {
    // Nothing is sent on this path, so the client never gets to fill the outcome and it is
    // recorded here; the validation refusal below does the same.
    if (outcome) outcome->record("MISSING_XML", false);
    return result.set("error_code", "MISSING_XML").set("message", "Job payload missing voucher_xml/xml");
  }

  // Without a local store there is nothing to compare with, and the voucher goes on unchecked. The
  // check sees the XML as the job gave it, before any ledger name is changed.
  if (client_.store() != nullptr) {
    const InventoryCheck check = validate_inventory_lines(*xml, company.value_or(""));
    if (!check.valid) {
      const std::string code = check.code.empty() ? "VALIDATION_FAILED" : check.code;
      const std::string message = check.message.empty() ? "Voucher failed pre-flight validation" : check.message;
      logger().warning("VOUCHER_BLOCKED (Validation) req_id=%s: %s - %s", req_id, code, message);
      if (outcome) outcome->record(code, false);
      return result.set("error_code", code).set("message", message);
    }
  }

  const std::string to_send = maybe_remap_party_ledger(*xml, company, req_id);

  try {
    const std::optional<std::string> answer = post_voucher(to_send, req_id, outcome);
    // No answer is not proof that Tally left the voucher out, since the request may have arrived
    // before the wait ended.
    if (!answer) {
      return result.set("error_code", "NO_RESPONSE")
          .set("message", "No response from Tally")
          .set("tally_call_ms", elapsed_ms(started));
    }
    const ImportClassification verdict = classify_import_result(*answer);
    // The verdict is recorded whether the voucher was accepted or blocked, but only for an
    // answered post with a known company.
    if (company && options_.record_post_capability) {
      try {
        options_.record_post_capability(*company, verdict);
      } catch (...) {
        // The capability record only informs the status view; the posting's result stands.
      }
    }
    if (verdict.proven()) {
      // The id can be empty although the voucher was accepted, when none of the known tags holds
      // text.
      const std::string id = extract_tally_import_voucher_id(*answer);
      CommandResult ok;
      return ok.set("success", true)
          .set("tally_call_ms", elapsed_ms(started))
          .set("tally_voucher_id", id)
          .set("guid", id)
          .set("voucher_number", id)
          .set("response_xml", *answer);
    }
    return result.set("error_code", verdict.code)
        .set("message", verdict.message)
        .set("tally_call_ms", elapsed_ms(started))
        .set("response_xml", *answer);
  } catch (const std::exception& e) {
    return result.set("error_code", "TALLY_EXCEPTION")
        .set("message", utf8_prefix(e.what(), 500))
        .set("tally_call_ms", elapsed_ms(started));
  } catch (...) {
    return result.set("error_code", "TALLY_EXCEPTION")
        .set("message", "unknown failure")
        .set("tally_call_ms", elapsed_ms(started));
  }
}

CommandResult TallyPosting::create_master(std::string_view company, std::string_view master_type,
                                          std::string_view name, std::optional<std::string_view> parent,
                                          std::string_view units) {
  // Blanks are dropped and letters raised before the type is compared, so "Stock Item",
  // "stockitem" and "STOCKITEMS" all reach the stock item branch.
  std::string type;
  for (char c : master_type) {
    if (!is_space(c)) type += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const bool has_parent = parent && !parent->empty();
  CommandResult result;
  result.set("success", false);
  std::string envelope;
  if (type == "LEDGER" || type == "LEDGERS") {
    // An empty parent counts the same as none, so the default group of each type applies; units
    // matter only to the stock item request.
    envelope = create_ledger_request(company, name, has_parent ? *parent : "Sundry Creditors");
  } else if (type == "GROUP" || type == "GROUPS") {
    envelope = create_group_request(company, name, has_parent ? *parent : "Primary");
  } else if (type == "STOCKITEM" || type == "STOCKITEMS") {
    envelope = create_stock_item_request(company, name, has_parent ? *parent : "Primary", units);
  } else {
    // Failures here use the keys "error" and "code", unlike the "error_code" and "message" of the
    // voucher job, so readers of the two results cannot share key names.
    return result.set("error", "Unsupported master type: " + std::string(master_type));
  }

  RequestArgs args;
  args.timeout = options_.master_timeout_s;
  // Sent once for the same reason as a voucher: a lost answer does not show whether Tally carried
  // out the import.
  args.retries = 0;
  args.retry_on_timeout = false;
  args.io_priority = TallyClient::P_MASTER;
  args.op_name = "IMPORT";
  try {
    const std::optional<std::string> answer = client_.request(envelope, args);
    if (!answer) return result.set("error", "No response from Tally");
    const ImportClassification verdict = classify_import_result(*answer);
    if (!verdict.proven()) return result.set("error", verdict.message).set("code", verdict.code);
    CommandResult ok;
    return ok.set("success", true).set("name", std::string(name)).set("type", std::string(master_type));
  } catch (const std::exception& e) {
    logger().error("Master creation failed: %s", std::string(name));
    return result.set("error", std::string(e.what()));
  }
}

std::string TallyPosting::send_raw_xml(std::string_view xml, int timeout, int retries, bool background,
                                       RequestOutcome* outcome) {
  RequestArgs args;
  args.timeout = timeout;
  args.retries = retries;
  // The caller may ask for retries, but a timeout is still not resent, because the raw XML may be
  // an import that Tally is already working on.
  args.retry_on_timeout = false;
  // A foreground call keeps the default priority of RequestArgs; only background work is given the
  // sync priority.
  if (background) args.io_priority = TallyClient::P_SYNC;
  args.op_name = TallyClient::detect_op_name(xml);
  try {
    // Empty text stands for both no answer and a failed request; only the log tells them apart.
    return client_.request(xml, args, outcome).value_or(std::string());
  } catch (const TallyEncodingError&) {
    throw;
  } catch (const std::exception& e) {
    logger().warning("RAW_XML not answered op=%s err=%s", *args.op_name, e.what());
    return {};
  }
}

mapping::PartyRemapMode TallyPosting::party_normalize_mode() const { return mapping::party_normalize_mode(); }

std::vector<std::string> TallyPosting::get_ledger_names_cached(const std::string& company) {
  if (company.empty()) return {};
  // The lifetime is read from the environment on each call, so a changed setting applies to names
  // already cached.
  const double ttl = ledger_cache_ttl_s();
  const double now = options_.wall->now();
  {
    std::lock_guard<std::mutex> lock(cache_mu_);
    const auto it = ledger_cache_.find(company);
    // With a lifetime of 120, names stored at 1000 are used at 1119 and read again at 1120. The
    // list is copied while the lock is held, so the caller's copy is not touched by a later store.
    if (it != ledger_cache_.end() && now - it->second.first < ttl) return it->second.second;
  }
  // The read runs without the cache's lock: two posts may both read after expiry; the later
  // store wins, which is harmless.
  std::vector<std::string> names;
  try {
    if (options_.read_ledger_names) {
      for (auto& name : options_.read_ledger_names(company)) {
        if (!name.empty()) names.push_back(std::move(name));
      }
    }
  } catch (const std::exception& e) {
    logger().debug("PARTY_REMAP ledger fetch failed company=%r err=%s", company, e.what());
    return {};
  }
  // An empty list is not cached: it may come from a failed read, and keeping it would switch the
  // remap off for the whole lifetime.
  if (!names.empty()) {
    std::lock_guard<std::mutex> lock(cache_mu_);
    // The entry carries the time taken before the read, so a slow read shortens its remaining life
    // instead of making the names look fresher than they are.
    ledger_cache_[company] = {now, names};
  }
  return names;
}

std::string TallyPosting::maybe_remap_party_ledger(std::string_view xml, const std::optional<std::string>& company,
                                                    const std::optional<std::string>& req_id) {
  try {
    const mapping::PartyRemapMode mode = party_normalize_mode();
    // This test comes before the lookup so that a switched-off remap costs no ledger read.
    if (mode == mapping::PartyRemapMode::Off || xml.empty()) return std::string(xml);
    const std::vector<std::string> names = company ? get_ledger_names_cached(*company) : std::vector<std::string>{};
    // With no company or no known names there is nothing to match the party against, and the
    // voucher is sent as it came.
    if (names.empty()) return std::string(xml);
    return mapping::apply_party_remap(mode, xml, names, req_id.value_or("None"), company.value_or(""));
  } catch (const std::exception& e) {
    // The remap is an extra that must not stop a posting: a bad cache setting or a failure in the
    // mapping leaves the XML as given.
    logger().debug("PARTY_REMAP skipped (exception) req_id=%s err=%s", req_id, e.what());
    return std::string(xml);
  }
}

InventoryCheck TallyPosting::validate_inventory_lines(std::string_view xml, const std::string& company) {
  try {
    Database* store = client_.store();
    if (store == nullptr) return {};
    pugi::xml_document doc;
    // Unreadable XML is raised as an error and turned into a refusal by the handler below, so it
    // does not reach Tally.
    if (auto fault = load_clean_answer(doc, xml)) throw std::runtime_error("voucher XML does not parse: " + *fault);

    // These nodes are handles into doc, so doc must stay alive and unchanged while the lines are
    // checked.
    std::vector<pugi::xml_node> lines;
    struct Collect : pugi::xml_tree_walker {
      std::vector<pugi::xml_node>* out;
      bool for_each(pugi::xml_node& node) override {
        // The element name must match exactly, upper case included, whereas child_text finds the
        // fields inside it in any case. The walker visits the whole tree, so the depth of the
        // entries does not matter.
        if (node.type() == pugi::node_element && std::string_view(node.name()) == "ALLINVENTORYENTRIES.LIST") {
          out->push_back(node);
        }
        return true;
      }
    } collect;
    collect.out = &lines;
    doc.traverse(collect);

    for (const pugi::xml_node& line : lines) {
      const std::string item = child_text(line, "STOCKITEMNAME");
      // A line without an item name has nothing to look up and is passed over. The first line that
      // fails a later test decides the result, and the rest are not examined.
      if (item.empty()) continue;
      // The lookup uses the normalised name, so it finds an item only if the store keys its rows
      // by the same normalisation.
      const auto row = store->get_stock_item(company, Database::normalize_name(item));
      if (!row) return refuse("STOCK_ITEM_NOT_FOUND", "Item '" + item + "' not in Tally. Sync masters.");
      const std::string base_unit = row->text("base_unit").value_or("");
      // Without a stored unit the comparison below would have nothing to go by, so the voucher is
      // refused with a code that differs from a missing item.
      if (trim_text(base_unit).empty()) {
        return refuse("STOCK_ITEM_UNIT_UNKNOWN", "Unit for '" + item + "' unknown. Sync masters.");
      }
      const std::string sent_unit = sent_unit_of(line);
      if (sent_unit.empty()) return refuse("UNIT_MISSING", "Unit missing for '" + item + "'.");
      // Both units are normalised before comparing, while the message quotes them as written. A
      // line with ACTUALQTY "5 Box" for an item kept in "Nos" is refused as UNIT_MISMATCH.
      if (Database::normalize_name(sent_unit) != Database::normalize_name(base_unit)) {
        return refuse("UNIT_MISMATCH",
                      "Unit mismatch for '" + item + "': Tally=" + base_unit + ", Sent=" + sent_unit + ".");
      }
    }
    return {};
  } catch (const std::exception& e) {
    // A failure of the check itself, such as a store error, also blocks the voucher instead of
    // letting it through unchecked.
    return refuse("VALIDATION_EXCEPTION", e.what());
  }
}

}  // namespace tally_agent
