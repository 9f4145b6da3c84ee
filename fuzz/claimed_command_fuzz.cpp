// The command the bridge claims from the cloud's queue and its payload, up to the request that
// goes to Tally: the claim answer's command, the hard time-out (a positive, finite number of
// seconds whatever the payload says), the catalog's lanes, the payload readers (nothing
// thrown but the whole-number reader's own refusal), the journal's payload hash (the same for
// the same payload however its keys are spaced) and post key, and for a master the command
// creates, the Tally import built from it: well-formed XML in which the company, the name and
// the parent read back exactly as the payload gave them, so no payload text can add markup of
// its own. The input is the claim answer's JSON text.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "fuzz_input.hpp"
#include "tally_agent/bridge/command_catalog.hpp"
#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/command_payload.hpp"
#include "tally_agent/bridge/payload_fields.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/tally/masters/master_requests.hpp"

namespace {

using nlohmann::ordered_json;
using namespace tally_agent;

bool is_hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Characters an XML document may hold, and no carriage return (which an XML reader turns into
// a line feed), so the text must read back exactly.
bool reads_back_exactly(std::string_view text) {
  if (!fuzz::is_strict_utf8(text)) return false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n') return false;
  }
  return text.find("\xEF\xBF\xBE") == std::string_view::npos && text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

std::string element_text(const pugi::xml_document& doc, const char* name) {
  return doc.select_node((std::string("//") + name).c_str()).node().child_value();
}

void payload_readers(const ordered_json& payload) {
  for (const char* key : {"company", "name", "parent", "xml", "timeout", "priority", "voucher"}) {
    (void)command_payload::text(payload, key);
    (void)command_payload::trimmed(payload, key);
    (void)command_payload::truthy(payload, key);
    (void)payload_fields::text_of(payload, key);
    (void)payload_fields::object(payload, key);
    try {
      (void)payload_fields::whole_number(payload, key, 0);
    } catch (const std::invalid_argument&) {
      // The dispatcher reports such a payload as bad, and nothing is sent.
    }
  }
}

void journal_keys(const ordered_json& payload) {
  const std::string hash = command_journal::canonical_payload_hash(payload);
  fuzz::check(is_hex64(hash), "the payload hash is 64 hex digits", hash);
  const auto spaced = parse_ordered_json(payload.dump(2));
  fuzz::check(spaced && command_journal::canonical_payload_hash(*spaced) == hash,
              "the payload hash does not depend on spacing");
  const std::string key =
      command_journal::build_post_idempotency_key(payload_fields::text_of(payload, "company"),
                                                  payload_fields::text_of(payload, "source_id"), hash);
  fuzz::check(key.rfind("post_voucher:", 0) == 0 && key.size() >= hash.size() && key.substr(key.size() - 64) == hash,
              "the post key ends with the payload hash", key);
}

void master_import(const std::string& type, const ordered_json& payload) {
  const std::string company = trim_text(payload_fields::first_text(payload, {"company", "company_name"}));
  const std::string name = trim_text(payload_fields::first_text(payload, {"ledger_name", "group_name", "name"}));
  const std::string parent = trim_text(payload_fields::first_text(payload, {"parent", "under", "group"}));
  std::string xml;
  if (type == "CREATE_LEDGER") {
    xml = create_ledger_request(company, name, parent);
  } else if (type == "CREATE_GROUP") {
    xml = create_group_request(company, name, parent);
  } else if (type == "CREATE_STOCK_ITEM") {
    xml = create_stock_item_request(company, name, parent, payload_fields::text_of(payload, "units"));
  } else {
    return;
  }
  if (!reads_back_exactly(company) || !reads_back_exactly(name) || !reads_back_exactly(parent)) return;
  pugi::xml_document doc;
  fuzz::check(fuzz::load_strict_xml(xml, doc), "the import built from the payload is well-formed XML", xml);
  fuzz::check(element_text(doc, "SVCURRENTCOMPANY") == company, "the company reads back as given", company);
  fuzz::check(element_text(doc, "NAME") == name, "the name reads back as given", name);
  fuzz::check(element_text(doc, "PARENT") == parent, "the parent reads back as given", parent);
  fuzz::check(doc.select_nodes("//NAME").size() == 1, "the payload adds no element of its own");
  if (name.find_first_of("\t\n") == std::string::npos) {
    const auto master = doc.select_node("//TALLYMESSAGE/*").node();
    fuzz::check(std::string(master.attribute("NAME").value()) == name, "the NAME attribute reads back as given", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const auto answer = parse_ordered_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer || !answer->is_object()) return 0;
  const auto command = answer->find("command");
  if (command == answer->end() || !command->is_object()) return 0;
  const auto type_it = command->find("command_type");
  const std::string type = type_it != command->end() && type_it->is_string() ? type_it->get<std::string>() : "";
  ordered_json payload = ordered_json::object();
  if (const auto it = command->find("payload"); it != command->end() && it->is_object()) payload = *it;

  const double timeout = PlatformBridge::command_base_timeout_s(type, payload);
  fuzz::check(std::isfinite(timeout) && timeout > 0, "the hard time-out is a positive number of seconds");
  fuzz::check(command_catalog::table_timeout_s(type) > 0, "the table's time-out is positive");
  if (command_catalog::is_company_write(type)) {
    fuzz::check(!command_catalog::is_local(type), "a company write runs on the Tally lane, not the local one", type);
  }
  (void)command_catalog::part_of_a_posting(type);
  payload_readers(payload);
  journal_keys(payload);
  master_import(type, payload);
  return 0;
}
