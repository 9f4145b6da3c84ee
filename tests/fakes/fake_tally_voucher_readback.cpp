/*
 * Answers the voucher read-back by pulling the GUID, master id, type and number out of the
 * request's filter formula and matching them against the books' vouchers. Each request first
 * leaves its formula for last_formula; then a queued answer, if there is one, goes out in place of
 * the lookup. No vouchers are kept here, so the books must outlive this object.
 */
#include "fakes/fake_tally_voucher_readback.hpp"

#include <cstdlib>
#include <optional>

#include <pugixml.hpp>

namespace tally_agent::testing {

namespace {

std::string system_formula(const std::string& raw) {
  pugi::xml_document doc;
  if (!doc.load_string(raw.c_str())) return "";
  const pugi::xpath_node sys = doc.select_node("//SYSTEM");
  return sys ? sys.node().text().get() : "";
}

// The key includes the opening quote: with `$GUID = "` the formula `$GUID = "g-1" OR ...` gives
// g-1. Without a closing quote there is no value.
std::optional<std::string> quoted_after(const std::string& f, const std::string& key) {
  const auto at = f.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto end = f.find('"', at + key.size());
  if (end == std::string::npos) return std::nullopt;
  return f.substr(at + key.size(), end - at - key.size());
}

std::optional<std::int64_t> number_after(const std::string& f, const std::string& key) {
  const auto at = f.find(key);
  if (at == std::string::npos) return std::nullopt;
  // Parsing stops at the first character that is no digit, so `$MASTERID = 42 OR ...` gives 42.
  return std::strtoll(f.c_str() + at + key.size(), nullptr, 10);
}

std::string static_variable(const TallyEnvelope& e, const char* name) {
  const auto it = e.static_variables.find(name);
  return it == e.static_variables.end() ? std::string() : it->second;
}

}  // namespace

FakeVoucherReadback::FakeVoucherReadback(FakeTally& tally, FakeTallyBooks& books) : books_(books) {
  tally.on_id(kVoucherReadbackId, [this](const TallyEnvelope& e) { return answer(e); });
}

void FakeVoucherReadback::queue_answer(FakeAnswer answer) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(answer));
}

std::string FakeVoucherReadback::last_formula() const {
  std::lock_guard lock(mu_);
  return last_formula_;
}

FakeAnswer FakeVoucherReadback::answer(const TallyEnvelope& e) {
  const std::string f = system_formula(e.raw);
  {
    std::lock_guard lock(mu_);
    last_formula_ = f;
    if (!queued_.empty()) {
      // Taken and removed under one lock, so each queued answer serves a single request, oldest
      // first.
      FakeAnswer a = queued_.front();
      queued_.pop_front();
      return a;
    }
  }
  const auto guid = quoted_after(f, "$GUID = \"");
  const auto master_id = number_after(f, "$MASTERID = ");
  const auto type = quoted_after(f, "$VOUCHERTYPENAME = \"");
  const auto number = quoted_after(f, "$VOUCHERNUMBER = \"");
  const std::string from = FakeTallyBooks::iso_from_static_date(static_variable(e, "SVFROMDATE"));
  const std::string to = FakeTallyBooks::iso_from_static_date(static_variable(e, "SVTODATE"));
  const std::string company = e.current_companies.empty() ? std::string() : e.current_companies.front();
  std::string inner;
  for (const auto& v : books_.vouchers()) {
    if (v.company != company) continue;
    // YYYY-MM-DD texts sort in date order, so plain comparison works; both end dates are included.
    if (!from.empty() && (v.date < from || v.date > to)) continue;  // Tally's period bounds the collection
    // A clause missing from the formula matches nothing, and a number counts only together with
    // its type.
    const bool by_id = (guid && v.guid == *guid) || (master_id && v.master_id == *master_id);
    const bool by_number = type && number && v.type == *type && v.number == *number;
    if (by_id || by_number) inner += FakeTallyBooks::voucher_xml(v);
  }
  return FakeAnswer{200, FakeTallyBooks::wrap_collection(inner)};
}

}  // namespace tally_agent::testing
