// The guard's judgements over the list of open companies: reading that list out of Tally's
// answer, and the verdicts before and after a write.
#include "tally_agent/tally/company/write_company_guard.hpp"

#include <exception>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/xml_answer.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {
namespace {

// Folds only A to Z, by setting bit 0x20 (N, 0x4E, becomes n, 0x6E), so the result does not depend
// on the locale and all other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] | 0x20) : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] | 0x20) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Looks at direct children only and answers the first match, or an empty node when there is none.
pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && iequals(c.name(), name)) return c;
  return {};
}

// Brings a GUID to one form for comparing, so " AB-1 " and "ab-1" are equal. Both sides of a
// comparison must pass through here.
std::string lowered_guid(std::string_view guid) {
  std::string out = trim_text(guid);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}

// The open companies whose name has the target's key. An empty key matches nothing: a name
// that reduces to nothing cannot identify a company.
std::vector<const LoadedCompany*> matches(std::string_view target, const LoadedCompanies& loaded,
                                          const CompanyKeyFunction& key) {
  // The pointers lead into loaded, so the list must outlive the result and stay unchanged.
  std::vector<const LoadedCompany*> found;
  const std::string wanted = key(target);
  if (wanted.empty()) return found;
  for (const auto& company : loaded)
    if (key(company.name) == wanted) found.push_back(&company);
  return found;
}

// Leaves guid absent, so a refusal never carries a company to write to.
BeforeWriteDecision refuse(std::string_view reason, std::string message) {
  BeforeWriteDecision decision;
  decision.reason = std::string(reason);
  decision.message = std::move(message);
  return decision;
}

}  // namespace

// load_clean_answer gives a true value when it fails, hence the negation.
bool parse_tally_answer(std::string_view answer, pugi::xml_document& into) {
  return !load_clean_answer(into, answer);
}

std::optional<LoadedCompanies> loaded_companies(std::string_view answer, const AnswerParser& parse) {
  if (answer.empty()) return std::nullopt;
  pugi::xml_document doc;
  try {
    // A missing parser, a parser answering false and one that throws all end as an unreadable
    // list.
    if (!parse || !parse(answer, doc)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;

  // Separates an answer without a COLLECTION, which gives nothing, from one whose COLLECTION is
  // empty, which gives an empty list. decide_before_write reports the first as IDENTITY_UNREADABLE
  // and the second as TARGET_COMPANY_NOT_OPEN.
  bool any_collection = false;
  LoadedCompanies companies;
  // Walks the whole tree in document order without recursion, so deep nesting costs no call stack,
  // and finds a COLLECTION at any depth.
  for (pugi::xml_node node = root; node;) {
    if (node.type() == pugi::node_element && iequals(node.name(), "COLLECTION")) {
      any_collection = true;
      for (pugi::xml_node company = node.first_child(); company; company = company.next_sibling()) {
        if (company.type() != pugi::node_element || !iequals(company.name(), "COMPANY")) continue;
        std::string name = safe_text(child_named(company, "NAME"));
        // The NAME attribute serves only when the child element gives no name. A company with
        // neither is dropped, while one without a GUID is kept and refused later by
        // decide_before_write.
        if (name.empty()) name = trim_text(company.attribute("NAME").value());
        if (name.empty()) continue;
        companies.push_back({std::move(name), safe_text(child_named(company, "GUID"))});
      }
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != root && !node.next_sibling()) node = node.parent();
    // The climb above stops at the nearest node with a next sibling. Arriving back at the root
    // means every node has been visited.
    if (!node || node == root) break;
    node = node.next_sibling();
  }
  if (!any_collection) return std::nullopt;
  return companies;
}

CompanyKeyFunction default_company_key() {
  return [](std::string_view name) { return canonicalize_company(name); };
}

// The order of the checks matters: the list is used only once it is known to be present, and
// found.front() only once exactly one company matched. The first check that fails gives the
// reason.
BeforeWriteDecision decide_before_write(std::string_view target, const std::optional<LoadedCompanies>& loaded,
                                        std::optional<std::string_view> expected_guid, const CompanyKeyFunction& key) {
  const std::string t(target);
  if (!expected_guid || trim_text(*expected_guid).empty()) {
    return refuse(EXPECTED_IDENTITY_MISSING,
                  "This work for '" + t + "' does not carry the company's registered Tally identity (GUID), so the "
                  "connector cannot prove which books would receive it. Nothing was sent to Tally.");
  }
  if (!loaded) {
    return refuse(IDENTITY_UNREADABLE, "Could not read which companies are open in Tally, so the write to '" + t +
                                           "' was not sent. Nothing was sent to Tally.");
  }
  const auto found = matches(target, *loaded, key);
  if (found.empty()) {
    return refuse(TARGET_COMPANY_NOT_OPEN,
                  "'" + t + "' is not open in Tally. Nothing was sent to Tally. Open '" + t + "' and retry.");
  }
  if (found.size() > 1) {
    return refuse(SAME_NAME_COMPANIES_OPEN,
                  std::to_string(found.size()) + " companies named '" + t +
                      "' are open in Tally, so the connector cannot tell which one would receive the write. "
                      "Nothing was sent to Tally. Keep only the correct company open and retry.");
  }
  const std::string guid = trim_text(found.front()->guid);
  // Kept apart from the mismatch below, so that a GUID Tally left out is not reported as a changed
  // company.
  if (guid.empty()) {
    return refuse(COMPANY_GUID_UNREADABLE,
                  "Tally did not report an identity (GUID) for '" + t + "'. Nothing was sent to Tally.");
  }
  if (lowered_guid(guid) != lowered_guid(*expected_guid)) {
    return refuse(COMPANY_GUID_CHANGED,
                  "The open company named '" + t + "' is not the same company this work was prepared for (its Tally "
                  "identity changed). Nothing was sent to Tally. Open the correct company and retry.");
  }
  BeforeWriteDecision go;
  // Passed on trimmed but in Tally's own letter case; decide_after_write lowers both sides itself.
  go.guid = guid;
  return go;
}

std::optional<std::string> registered_books_problem(const LoadedCompaniesReader& read, std::string_view company,
                                                    std::optional<std::string_view> expected_guid,
                                                    const CompanyKeyFunction& key) {
  // Both checks come before the reader runs, so no list is read for work that would be refused
  // anyway.
  if (trim_text(company).empty()) return std::string(NO_TARGET_COMPANY);
  if (!expected_guid || trim_text(*expected_guid).empty()) return std::string(EXPECTED_IDENTITY_MISSING);
  std::optional<LoadedCompanies> loaded;
  try {
    // An empty reader leaves loaded absent, which decide_before_write answers with
    // IDENTITY_UNREADABLE.
    if (read) loaded = read();
  } catch (...) {
    loaded.reset();
  }
  return decide_before_write(company, loaded, expected_guid, key).reason;
}

std::string_view after_write_name(AfterWriteVerdict verdict) {
  switch (verdict) {
    case AfterWriteVerdict::SAME: return "SAME";
    case AfterWriteVerdict::CHANGED: return "CHANGED";
    case AfterWriteVerdict::UNREADABLE: return "UNREADABLE";
  }
  // Reached only by a value outside the enum, which is reported as unproven.
  return "UNREADABLE";
}

// SAME needs exactly one match whose GUID equals a non-empty earlier one. With a readable list,
// everything else is CHANGED: the company was closed, a second one of that name was opened, or its
// GUID is now blank.
AfterWriteVerdict decide_after_write(std::string_view target, std::string_view guid_before,
                                     const std::optional<LoadedCompanies>& loaded_after,
                                     const CompanyKeyFunction& key) {
  if (!loaded_after) return AfterWriteVerdict::UNREADABLE;
  const auto found = matches(target, *loaded_after, key);
  const std::string before = lowered_guid(guid_before);
  if (found.size() == 1 && !before.empty() && lowered_guid(found.front()->guid) == before)
    return AfterWriteVerdict::SAME;
  return AfterWriteVerdict::CHANGED;
}

}  // namespace tally_agent
