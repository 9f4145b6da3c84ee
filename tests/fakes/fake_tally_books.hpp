// Books for the fake Tally: open companies with their capabilities and session period, the
// active-company probes, Tally's current date, vouchers (by date, type and alter id, in the
// window, type-window, explicit-date and alter-id collections, with per-month type totals and
// change counters), the voucher type list, other master lists and each company's profile,
// answered through the fake's per-ID handlers. Install once per fake; every setter is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_tally.hpp"

namespace tally_agent::testing {

struct BookVoucher {
  BookVoucher() = default;
  BookVoucher(std::string company_, std::string guid_, std::string date_, std::string type_, std::string number_,
              std::int64_t alter_id_ = 0, std::int64_t master_id_ = 0, bool cancelled_ = false)
      : company(std::move(company_)), guid(std::move(guid_)), date(std::move(date_)), type(std::move(type_)),
        number(std::move(number_)), alter_id(alter_id_), master_id(master_id_), cancelled(cancelled_) {}
  std::string company;
  std::string guid;
  std::string date;  // YYYY-MM-DD
  std::string type;
  std::string number;
  std::int64_t alter_id = 0;
  std::int64_t master_id = 0;
  bool cancelled = false;
  bool optional = false;
  bool deleted = false;
  std::string narration;
  // Ledger lines as (ledger name, signed amount), written as ALLLEDGERENTRIES.LIST.
  std::vector<std::pair<std::string, double>> ledgers;
  // Written only when set: PARTYLEDGERNAME, REFERENCE and one INVENTORYENTRIES.LIST per item.
  std::string party;
  std::string reference;
  std::vector<std::string> stock_items;
};

struct BookCompany {
  BookCompany() = default;
  BookCompany(std::string name_, std::string guid_) : name(std::move(name_)), guid(std::move(guid_)) {}
  std::string name;
  std::string guid;
  std::string books_from = "20250401";
  std::string gst = "Yes";
  std::string inventory = "Yes";
  std::string billwise = "No";
  std::string integrated = "Yes";
  std::string locked = "No";
  std::string dp_from = "20250401";  // the session period Tally shows
  std::string dp_to = "20260331";
  std::optional<std::int64_t> alt_vch_id;
  std::optional<std::int64_t> alt_mst_id;
  // What the company-profile read answers (empty texts are left out of the answer).
  std::string starting_from = "20250401";
  std::string gstin;
  std::string state;
  std::string email;
};

class FakeTallyBooks {
 public:
  explicit FakeTallyBooks(FakeTally& tally);

  // Also the fake's company list, in this order.
  void set_companies(std::vector<BookCompany> companies);
  // The texts the two active-company probes answer (nothing: an answer without a name).
  void set_active_probes(std::optional<std::string> svcurrentcompany, std::optional<std::string> current_company);
  void set_current_date(std::string yyyymmdd);
  // Also the voucher type list (HVRVoucherTypes), in this order.
  void set_voucher_types(std::vector<std::string> names);
  void add_voucher(BookVoucher voucher);
  void add_vouchers(std::vector<BookVoucher> vouchers);
  // Every voucher of the books, in the order added.
  std::vector<BookVoucher> vouchers() const;
  // Replaces the voucher of that GUID (a person altering it in Tally); false when none has it.
  bool replace_voucher(const BookVoucher& voucher);
  // The voucher change counter (ALTVCHID) the company reports; nothing answers without one.
  void set_voucher_counter(const std::string& company, std::optional<std::int64_t> value);
  // The elements a master list (by its collection ID, e.g. "HVRLedgers") answers with.
  void set_master_xml(const std::string& id, std::string elements_xml);

  // From now on every voucher of an Import that Tally's answer took (no error, something
  // created) enters the books, in the company the Import names (else the first open one):
  // its GUID (the GUID element, else REMOTEID, else one made up), the answer's LASTVCHID as
  // its master id (else the next number), its type, number, date, party and ledger lines.
  // The voucher is booked even when the answer never reaches the connector (a hung wire).
  void record_imports();

  // The `n`-th request (1-based) with this ID gets `answer` instead of the books' answer.
  void fail_call(const std::string& id, int n, FakeAnswer answer);

  static std::string voucher_xml(const BookVoucher& v);
  // "01-Apr-2025" or "20250401" -> "2025-04-01"; empty when it is no such date.
  static std::string iso_from_static_date(const std::string& sv);
  static std::string wrap_collection(const std::string& inner);

 private:
  FakeAnswer caps(const TallyEnvelope& e);
  FakeAnswer period(const TallyEnvelope& e);
  FakeAnswer vouchers_answer(const TallyEnvelope& e, bool by_alter_id);
  FakeAnswer voucher_types_answer();
  FakeAnswer totals(const TallyEnvelope& e);
  FakeAnswer counters(const std::string& field);
  FakeAnswer profile(const TallyEnvelope& e);
  std::optional<FakeAnswer> scripted_failure(const std::string& id);
  void book_import(const TallyEnvelope& e, const FakeAnswer& answer);

  FakeTally& tally_;
  mutable std::mutex mu_;
  std::vector<BookCompany> companies_;
  std::optional<std::string> sv_answer_;
  std::optional<std::string> func_answer_;
  std::string current_date_ = "20260105";
  std::vector<std::string> voucher_types_{"Sales", "Receipt"};
  std::vector<BookVoucher> vouchers_;
  std::map<std::string, int> calls_;
  std::map<std::pair<std::string, int>, FakeAnswer> failures_;
  std::int64_t next_imported_id_ = 1000;
};

}  // namespace tally_agent::testing
