/*
 * Posts vouchers and masters through a TallyPosting to a fake Tally, then checks what was sent,
 * logged and returned. A post first rewrites the party ledger if the normalize mode allows it,
 * then compares inventory lines with the stored stock items, and only then reaches the company
 * guard and the Import. Tests therefore look at the recorded requests to see how far a call got:
 * none after a refused inventory line, one CompanyList after a guard refusal, three entries after
 * a full write. Writes need an open CommandScopeGuard on the calling thread, while the checks and
 * cached reads run without one.
 */
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/tally_posting_harness.hpp"
#include "tally_agent/tally/tally_posting.hpp"

namespace tally_agent::testing {
namespace {

// Default ledger list of the fixture. Exactly one entry matches the party "SHARMA AND SONS", so a
// rewrite has a single clear target.
const std::vector<std::string> kLedgers{"Cash", "Sharma & Sons", "Sales"};

// One TallyPosting with a chosen normalize mode, a scripted ledger list and a manual clock. The
// ledger reader keeps a pointer to this object, so a fixture must stay where it was built and must
// not be copied or moved.
struct RemapFixture {
  explicit RemapFixture(std::optional<std::string> mode, std::vector<std::string> ledgers = kLedgers)
      : mode_env("WEXEL_PARTY_LEDGER_NORMALIZE", std::move(mode)) {
    p.h.tally.set_companies({kShree});
    TallyPostingOptions options;
    // Every call leaves its company in reads, so the size of reads counts the lookups that the
    // cache could not answer.
    options.read_ledger_names = [this, ledgers](const std::string& company) {
      reads.push_back(company);
      return ledgers;
    };
    // Cache age is measured on this clock, which lets a test expire an entry with advance()
    // instead of waiting.
    options.wall = clock;
    posting = p.posting(std::move(options));
  }
  // Opens the command scope only for the duration of the post. The request id r-7 is what the log
  // assertions look for.
  CommandResult post(const std::string& xml) {
    CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
    return posting->post_voucher_for_job(
        nlohmann::json{{"voucher_xml", xml}, {"target_company", "Shree Traders"}, {"request_id", "r-7"}});
  }
  // Gives the raw XML of the latest voucher Import, or an empty string when none was sent, so a
  // missing send fails a comparison instead of crashing.
  std::string sent() const {
    const auto imports = p.h.tally.requests_with_id("Vouchers");
    return imports.empty() ? std::string() : imports.back().envelope.raw;
  }

  env::ScopedEnv mode_env;
  // Clears any lifetime set in the surrounding environment, so that the built-in default applies.
  env::ScopedEnv ttl_env{"WEXEL_PARTY_LEDGER_CACHE_TTL_SEC", std::nullopt};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  PostingHarness p;
  std::vector<std::string> reads;
  // Declared last so that it is destroyed first: it works on the client inside p, and its callback
  // writes to reads.
  std::unique_ptr<TallyPosting> posting;
};

// The match ignores case and treats "AND" like "&". The party name occurs in two tags of the
// voucher and both must change, with the ampersand escaped again for XML, while the Sales line
// keeps its name.
TEST(TallyPostingRemap, EnforceRewritesEveryPartyTag) {
  RemapFixture f("enforce");
  log::ScopedCapture capture;
  const std::string xml = voucher_xml(true, "SHARMA AND SONS");
  EXPECT_TRUE(f.post(xml).success());
  const std::string sent = f.sent();
  EXPECT_EQ(sent.find("SHARMA AND SONS"), std::string::npos);
  EXPECT_NE(sent.find("<PARTYLEDGERNAME>Sharma &amp; Sons</PARTYLEDGERNAME>"), std::string::npos);
  EXPECT_NE(sent.find("<LEDGERNAME>Sharma &amp; Sons</LEDGERNAME>"), std::string::npos);
  EXPECT_NE(sent.find("<LEDGERNAME>Sales</LEDGERNAME>"), std::string::npos);
  EXPECT_TRUE(capture->contains("PARTY_REMAP mode=enforce req_id=r-7 company='Shree Traders' remaps="));
  // Rewriting two tags costs a single ledger lookup.
  EXPECT_EQ(f.reads, (std::vector<std::string>{"Shree Traders"}));
}

// Shadow mode does the lookup and logs the remap it would make, but sends the original bytes. With
// the variable unset there is not even a lookup, hence one read against zero.
TEST(TallyPostingRemap, ShadowAndOffSendTheBytesUnchanged) {
  for (const std::optional<std::string>& mode : {std::optional<std::string>("shadow"), std::optional<std::string>()}) {
    SCOPED_TRACE(mode.value_or("unset"));
    RemapFixture f(mode);
    log::ScopedCapture capture;
    const std::string xml = voucher_xml(true, "SHARMA AND SONS");
    EXPECT_TRUE(f.post(xml).success());
    EXPECT_EQ(f.sent(), xml);
    EXPECT_EQ(capture->contains("PARTY_REMAP mode=shadow req_id=r-7"), mode.has_value());
    EXPECT_EQ(f.reads.size(), mode ? 1u : 0u);
  }
}

// Both "Sharma & Sons" and "Sharma and Sons" match the party, so choosing one could book to the
// wrong ledger. The voucher goes out as it came and the log says why.
TEST(TallyPostingRemap, TwoExistingSpellingsRewriteNothing) {
  RemapFixture f("enforce", {"Sharma & Sons", "Sharma and Sons", "Cash"});
  log::ScopedCapture capture;
  const std::string xml = voucher_xml(true, "SHARMA AND SONS");
  EXPECT_TRUE(f.post(xml).success());
  EXPECT_EQ(f.sent(), xml);
  EXPECT_TRUE(capture->contains("PARTY_REMAP_AMBIGUOUS req_id=r-7 company='Shree Traders'"));
}

TEST(TallyPostingRemap, LedgerNamesAreCachedForTheirLifetimeOnly) {
  RemapFixture f("enforce");
  f.posting->get_ledger_names_cached("Shree Traders");
  // At 119 seconds the entry still serves. The next step brings its age to 121 seconds and forces
  // a second read, so the default lifetime lies between the two.
  f.clock->advance(119);
  EXPECT_EQ(f.posting->get_ledger_names_cached("Shree Traders"), kLedgers);
  EXPECT_EQ(f.reads.size(), 1u);
  f.clock->advance(2);
  f.posting->get_ledger_names_cached("Shree Traders");
  EXPECT_EQ(f.reads.size(), 2u);
  // The key is the company text exactly as passed.
  f.posting->get_ledger_names_cached("SHREE TRADERS");
  EXPECT_EQ(f.reads.size(), 3u);
  // An empty company name is answered with an empty list before the reader is called, so the count
  // stays at three.
  EXPECT_TRUE(f.posting->get_ledger_names_cached("").empty());
  EXPECT_EQ(f.reads.size(), 3u);

  // The lifetime is looked up at call time, not fixed at construction. The entry was last read at
  // 121 seconds and is 6 seconds old after the advance: fresh under the default, expired under 5.
  env::ScopedEnv short_ttl("WEXEL_PARTY_LEDGER_CACHE_TTL_SEC", "5");
  f.clock->advance(6);
  f.posting->get_ledger_names_cached("Shree Traders");
  EXPECT_EQ(f.reads.size(), 4u);
}

// A cached empty list would switch off remapping for a whole lifetime after one bad read, so the
// next call has to ask again.
TEST(TallyPostingRemap, EmptyOrFailedReadsAreNotCachedAndNeverBlockThePost) {
  env::ScopedEnv mode("WEXEL_PARTY_LEDGER_NORMALIZE", "enforce");
  PostingHarness p;
  int calls = 0;
  TallyPostingOptions options;
  // The first call yields only blank names, which are dropped and leave an empty list. The second
  // throws, and the caller gets an empty list for that too.
  options.read_ledger_names = [&](const std::string&) -> std::vector<std::string> {
    if (++calls == 2) throw std::runtime_error("boom");
    return {"", ""};
  };
  auto posting = p.posting(std::move(options));
  log::ScopedCapture capture;
  EXPECT_TRUE(posting->get_ledger_names_cached("Shree Traders").empty());
  EXPECT_TRUE(posting->get_ledger_names_cached("Shree Traders").empty());
  EXPECT_TRUE(capture->contains("PARTY_REMAP ledger fetch failed company='Shree Traders' err=boom"));
  // Two calls prove that the blank result of the first was not kept.
  EXPECT_EQ(calls, 2);

  // A lifetime that is not a number makes the remap step fail. The failure is logged and the
  // caller gets its XML back unchanged, so a bad setting cannot stop a posting.
  env::ScopedEnv bad_ttl("WEXEL_PARTY_LEDGER_CACHE_TTL_SEC", "two minutes");
  const std::string xml = voucher_xml(true, "SHARMA AND SONS");
  EXPECT_EQ(posting->maybe_remap_party_ledger(xml, std::string("Shree Traders"), std::string("r-3")), xml);
  EXPECT_TRUE(capture->contains("PARTY_REMAP skipped (exception) req_id=r-3 err="));
  // Without a company there is no ledger list to compare with, so the XML comes back as it was.
  EXPECT_EQ(posting->maybe_remap_party_ledger(xml, std::nullopt, std::nullopt), xml);
}

TEST(TallyPostingInventory, LinesAgainstTheStockItemCache) {
  PostingHarness p(true);
  // Gadget is stored with an empty unit, which separates a known item without a unit from an item
  // that is not stored at all.
  p.store->upsert_stock_items("Shree Traders", {{"Widget Blue", "Nos", std::nullopt}, {"Gadget", "", std::nullopt}});
  auto posting = p.posting();
  // An empty code means the lines must pass.
  struct Case {
    const char* name;
    std::string lines;
    std::string code;
    std::string message;
  };
  // Names match regardless of case and repeated spaces. The unit comes from the quantity, or from
  // the text after the slash in the rate when the quantity is a bare number: "5" with "100.00/
  // Nos" gives Nos. In the last case lines two and three are both bad, and the earlier one decides
  // the code.
  const Case cases[] = {
      {"matching unit, other spelling", inventory_line("widget  blue", "5 nos"), "", ""},
      {"no inventory", "", "", ""},
      {"line without an item", inventory_line("", "5 Box"), "", ""},
      {"unit from the rate", inventory_line("Widget Blue", "5", "100.00/ Nos"), "", ""},
      {"rate in another unit", inventory_line("Widget Blue", "5", "100.00/Box"), "UNIT_MISMATCH",
       "Unit mismatch for 'Widget Blue': Tally=Nos, Sent=Box."},
      {"unknown item", inventory_line("Sprocket", "5 Nos"), "STOCK_ITEM_NOT_FOUND",
       "Item 'Sprocket' not in Tally. Sync masters."},
      {"item without unit", inventory_line("Gadget", "5 Nos"), "STOCK_ITEM_UNIT_UNKNOWN",
       "Unit for 'Gadget' unknown. Sync masters."},
      {"no unit sent", inventory_line("Widget Blue", "5"), "UNIT_MISSING", "Unit missing for 'Widget Blue'."},
      {"first failure wins", inventory_line("Widget Blue", "5 Nos") + inventory_line("Gadget", "1 Nos") +
           inventory_line("Sprocket", "1 Nos"),
       "STOCK_ITEM_UNIT_UNKNOWN", "Unit for 'Gadget' unknown. Sync masters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InventoryCheck check = posting->validate_inventory_lines(voucher_xml(true, "Cash", c.lines), "Shree Traders");
    EXPECT_EQ(check.valid, c.code.empty());
    EXPECT_EQ(check.code, c.code);
    EXPECT_EQ(check.message, c.message);
  }
  // Broken XML is reported as a failed check, not thrown at the caller.
  EXPECT_EQ(posting->validate_inventory_lines("<ENVELOPE><BROKEN", "Shree Traders").code, "VALIDATION_EXCEPTION");
  // Lines after the envelope's root are not read past: the XML is refused, not half checked.
  EXPECT_EQ(posting->validate_inventory_lines(voucher_xml(true, "Cash", "") +
                                                  "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Ghost</STOCKITEMNAME>"
                                                  "</ALLINVENTORYENTRIES.LIST>",
                                              "Shree Traders")
                .code,
            "VALIDATION_EXCEPTION");
  // Another company's cache knows nothing of the item.
  EXPECT_EQ(posting->validate_inventory_lines(voucher_xml(true, "Cash", inventory_line("Widget Blue", "5 Nos")),
                                               "Other Books")
                .code,
            "STOCK_ITEM_NOT_FOUND");
}

TEST(TallyPostingInventory, RefusalSendsNothingToTally) {
  PostingHarness p(true);
  p.h.tally.set_companies({kShree});
  p.store->upsert_stock_items("Shree Traders", {{"Widget", "Nos", std::nullopt}});
  auto posting = p.posting();
  log::ScopedCapture capture;
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  // The quantity "5" has no unit, so Box is taken from the rate and clashes with the stored Nos.
  // This payload also uses the shorter keys xml and req_id.
  const CommandResult refused = posting->post_voucher_for_job(
      nlohmann::json{{"xml", voucher_xml(true, "Cash", inventory_line("Widget", "5", "10/Box"))},
                     {"target_company", "Shree Traders"}, {"req_id", "r-5"}});
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.error_code(), "UNIT_MISMATCH");
  EXPECT_EQ(refused.text("message"), "Unit mismatch for 'Widget': Tally=Nos, Sent=Box.");
  // Not even the guard's CompanyList was sent, so the inventory check has to stay ahead of the
  // guard.
  EXPECT_TRUE(p.h.tally.requests().empty());
  EXPECT_TRUE(p.recorded.empty());
  EXPECT_TRUE(capture->contains("VOUCHER_BLOCKED (Validation) req_id=r-5: UNIT_MISMATCH - Unit mismatch for"));

  // The same posting object accepts a corrected voucher afterwards: a refusal leaves no state
  // behind.
  const CommandResult posted = posting->post_voucher_for_job(nlohmann::json{
      {"xml", voucher_xml(true, "Cash", inventory_line("Widget", "5 Nos"))}, {"target_company", "Shree Traders"}});
  EXPECT_TRUE(posted.success());
  EXPECT_EQ(p.h.tally.import_count(), 1u);
}

TEST(TallyPostingMasters, CreateMaster) {
  PostingHarness p;
  p.h.tally.set_companies({kShree});
  auto posting = p.posting();
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));

  const CommandResult item = posting->create_master("Shree Traders", "Stock Item", "Bolt & Nut");
  EXPECT_TRUE(item.success());
  EXPECT_EQ(item.text("name"), "Bolt & Nut");
  EXPECT_EQ(item.text("type"), "Stock Item");
  auto imports = p.h.tally.requests();
  // The guard reads the company list before and after the write. This must be an ASSERT, because
  // the next line indexes the second entry.
  ASSERT_EQ(trace(p.h.tally), (std::vector<std::string>{"CompanyList", "Import", "CompanyList"}));
  const std::string& sent = imports[1].envelope.raw;
  EXPECT_NE(sent.find("<STOCKITEM NAME=\"Bolt &amp; Nut\""), std::string::npos);
  // No parent was passed, so the item falls back to Primary, and its unit to Nos.
  EXPECT_NE(sent.find("<PARENT>Primary</PARENT>"), std::string::npos);
  EXPECT_NE(sent.find("Nos"), std::string::npos);

  p.h.tally.clear_requests();
  // An unknown type is turned down before any request and carries only an error text, no code.
  const CommandResult unit = posting->create_master("Shree Traders", "unit", "Box");
  EXPECT_FALSE(unit.success());
  EXPECT_EQ(unit.text("error"), "Unsupported master type: unit");
  EXPECT_FALSE(unit.has("code"));
  EXPECT_TRUE(p.h.tally.requests().empty());

  ImportAnswer refused;
  refused.created = 0;
  refused.errors = 1;
  refused.line_error = "Group 'Nowhere' does not exist";
  p.h.tally.queue_import_answer(refused);
  // The plural "ledgers" is accepted as a type. The import classification supplies the code, and
  // the error text repeats it in brackets.
  const CommandResult ledger = posting->create_master("Shree Traders", "ledgers", "Ravi", std::string_view("Nowhere"));
  EXPECT_FALSE(ledger.success());
  EXPECT_EQ(ledger.text("code"), "LINEERROR");
  EXPECT_EQ(ledger.text("error"), "Tally rejected posting (LINEERROR)");
  ASSERT_EQ(p.h.tally.import_count(), 1u);

  // The answer is queued before the request log is cleared, and clearing must leave it in the
  // queue for the group below.
  p.h.tally.queue_import_raw(FakeAnswer{500, "<RESPONSE>Internal error</RESPONSE>"});
  p.h.tally.clear_requests();
  const CommandResult group = posting->create_master("Shree Traders", "Group", "Debtors North");
  EXPECT_FALSE(group.success());
  EXPECT_EQ(group.text("error"), "No response from Tally");
  // A write that got a 500 is not sent again.
  EXPECT_EQ(p.h.tally.import_count(), 1u);
}

TEST(TallyPostingRaw, ReadsAnswerAndWritesStayGuarded) {
  PostingHarness p;
  p.h.tally.set_companies({kShree});
  p.h.tally.on_id("MyReport", [](const TallyEnvelope&) { return result_answer("42"); });
  auto posting = p.posting();
  EXPECT_EQ(posting->send_raw_xml(export_envelope("MyReport")), "<ENVELOPE><RESULT>42</RESULT></ENVELOPE>");

  p.h.tally.clear_requests();
  // Five faults are enough for both calls below: one request here and three in the next call use
  // four, so no attempt reaches the normal answer.
  p.h.tally.inject(Fault{FaultKind::Status, 500}, 5, "MyReport");
  EXPECT_EQ(posting->send_raw_xml(export_envelope("MyReport"), 5, 0, true), "");
  EXPECT_EQ(p.h.tally.requests().size(), 1u);
  // A read gets one attempt plus the caller's retries.
  p.h.tally.clear_requests();
  EXPECT_EQ(posting->send_raw_xml(export_envelope("MyReport"), 5, 2), "");
  EXPECT_EQ(p.h.tally.requests().size(), 3u);

  // A raw Import outside a command scope is refused by the guard after one company read.
  p.h.tally.clear_requests();
  EXPECT_EQ(posting->send_raw_xml(voucher_xml(true, "Cash")), "");
  EXPECT_EQ(trace(p.h.tally), (std::vector<std::string>{"CompanyList"}));
}

}  // namespace
}  // namespace tally_agent::testing
