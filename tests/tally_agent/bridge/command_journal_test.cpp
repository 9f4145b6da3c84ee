/*
 * Pins the rules that command journalling rests on: how payloads and names are normalised and
 * hashed into idempotency keys, which outcome codes permit a retry, how the switches resolve, and
 * how a command type is classified and timed. No bridge, cloud or store is started; values go in
 * and results are compared. Whether a store exists is passed to the journal switches as a plain
 * flag.
 */
#include "tally_agent/bridge/command_journal.hpp"

#include <gtest/gtest.h>

#include "tally_agent/bridge/command_catalog.hpp"
#include "tally_agent/bridge/master_write_journal.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/foundation/configuration.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
namespace cj = command_journal;
namespace mj = master_write_journal;

TEST(CommandJournalContract, CanonicalJsonAndPayloadHash) {
  const ordered_json a = {{"xml", "<X>\xE2\x82\xB9</X>"}, {"company", "Acme"}, {"n", {{"b", 1}, {"a", 2.5}}}};
  // Keys are sorted at every level, no spaces are written, and the UTF-8 bytes stay as they are
  // instead of becoming an escape. A change to any of these would change the hash of the same
  // payload.
  EXPECT_EQ(cj::canonical_json(a), "{\"company\":\"Acme\",\"n\":{\"a\":2.5,\"b\":1},\"xml\":\"<X>\xE2\x82\xB9</X>\"}");
  const ordered_json reordered = {{"company", "Acme"}, {"n", {{"a", 2.5}, {"b", 1}}}, {"xml", "<X>\xE2\x82\xB9</X>"}};
  // ordered_json keeps insertion order, so these two would hash differently if the keys were not
  // sorted first.
  EXPECT_EQ(cj::canonical_payload_hash(a), cj::canonical_payload_hash(reordered));
  // The SHA-256 of the two-character text {}, written as 64 hex digits.
  EXPECT_EQ(cj::canonical_payload_hash(ordered_json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(cj::canonical_payload_hash(a).size(), 64u);
}

TEST(CommandJournalContract, PostKeyAndRetryRule) {
  // The company goes into this key as written, with its capitals and space, unlike the master key
  // further down, which folds its parts.
  EXPECT_EQ(cj::build_post_idempotency_key("Acme Traders", "V-1", "abc"), "post_voucher:Acme Traders:V-1:abc");
  EXPECT_EQ(cj::build_post_idempotency_key("", "V-1", "abc"), "post_voucher:unknown:V-1:abc");
  EXPECT_TRUE(cj::may_retry(cj::FAILED_SAFE_TO_RETRY));
  EXPECT_TRUE(cj::may_retry(cj::IDENTITY_DRIFT_PRE_WRITE));
  // A write with an unknown outcome may already have gone through, so repeating it could post
  // twice. A missing or unrecognised code is refused in the same way.
  EXPECT_FALSE(cj::may_retry(cj::POST_OUTCOME_UNKNOWN));
  EXPECT_FALSE(cj::may_retry(std::nullopt));
  EXPECT_FALSE(cj::may_retry("SOMETHING_ELSE"));
  EXPECT_TRUE(cj::is_unresolved("OUTCOME_UNKNOWN"));
  EXPECT_FALSE(cj::is_unresolved("PREPARED"));
  EXPECT_FALSE(cj::is_unresolved("FAILED_BEFORE_DISPATCH"));
}

TEST(CommandJournalContract, MasterCanonicalTextAndKey) {
  // Outer whitespace is trimmed, inner runs including tabs shrink to one space, and case is
  // folded.
  EXPECT_EQ(mj::canonical_text(std::string_view("  Sundry   DEBTORS \t")), "sundry debtors");
  // Plain lowercasing would not make these equal; the sharp s has to fold to ss. The literal is
  // split because the e would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(mj::canonical_text(std::string_view("Stra\xC3\x9F" "e")), mj::canonical_text(std::string_view("STRASSE")));
  // The JSON values 0, false and null all become empty text, so none of them can be told apart
  // from an absent name.
  EXPECT_EQ(mj::canonical_text(ordered_json(0)), "");
  EXPECT_EQ(mj::canonical_text(ordered_json(false)), "");
  EXPECT_EQ(mj::canonical_text(ordered_json(nullptr)), "");
  const ordered_json desired = {{"parent", "Sundry Debtors"}, {"name", "Ravi"}};
  const ordered_json reordered = {{"name", "Ravi"}, {"parent", "Sundry Debtors"}};
  const auto key = mj::build_master_idempotency_key("Acme", "CREATE_LEDGER", "Ledger", "Ravi", mj::payload_hash(desired));
  // Case, outer spaces and field order all differ here, yet the key must match, or the same
  // request would count as new work.
  EXPECT_EQ(key, mj::build_master_idempotency_key(" ACME ", "create_ledger", "LEDGER", "ravi  ",
                                                   mj::payload_hash(reordered)));
  // Only the desired parent differs. That alone gives a new key, so a real change is not mistaken
  // for a repeat.
  EXPECT_NE(key, mj::build_master_idempotency_key("Acme", "CREATE_LEDGER", "Ledger", "Ravi",
                                                   mj::payload_hash({{"parent", "Sundry Creditors"}, {"name", "Ravi"}})));
  EXPECT_EQ(key.size(), 64u);
  // Retrying is allowed when the master already matches or the identity drifted, but not when the
  // write may have happened.
  EXPECT_TRUE(mj::may_retry_master(mj::MASTER_ALREADY_MATCHED));
  EXPECT_TRUE(mj::may_retry_master(mj::MASTER_IDENTITY_DRIFT));
  EXPECT_FALSE(mj::may_retry_master(mj::MASTER_WRITE_UNKNOWN));
  EXPECT_TRUE(mj::is_master_write_operation("CREATE_UNIT"));
  EXPECT_FALSE(mj::is_master_write_operation("POST_VOUCHER"));
}

TEST(CommandJournalContract, SwitchesReadTheEnvironmentFirst) {
  Config config;
  // The three variables are cleared so that the machine running the test cannot decide the
  // outcome; what follows then depends on the settings record.
  env::ScopedEnv post("DURABLE_POST_JOURNAL_ENABLED", std::nullopt);
  env::ScopedEnv outbox("DURABLE_POST_OUTBOX_ENABLED", std::nullopt);
  env::ScopedEnv readback("AUTHORITATIVE_VOUCHER_READBACK_ENABLED", std::nullopt);
  EXPECT_TRUE(cj::post_journal_enabled(&config, true));
  EXPECT_FALSE(cj::post_journal_enabled(&config, false)) << "no journal without a store";
  EXPECT_TRUE(cj::post_outbox_enabled(&config, true));
  EXPECT_FALSE(cj::voucher_readback_enabled(&config)) << "no settings field: off";
  config.durable_post_journal_enabled = false;
  EXPECT_FALSE(cj::post_journal_enabled(&config, true));
  // The outbox's own settings have not changed since it was on above; turning the journal off is
  // enough to turn it off.
  EXPECT_FALSE(cj::post_outbox_enabled(&config, true)) << "the outbox needs the journal";
  {
    env::ScopedEnv on("DURABLE_POST_JOURNAL_ENABLED", std::string(" Yes "));
    EXPECT_TRUE(cj::post_journal_enabled(&config, true));
  }
  {
    // The word enabled is not one of the accepted on-values, so it reads as off even though the
    // field is set to true below.
    env::ScopedEnv off("DURABLE_POST_JOURNAL_ENABLED", std::string("enabled"));
    config.durable_post_journal_enabled = true;
    EXPECT_FALSE(cj::post_journal_enabled(&config, true)) << "a set variable decides alone";
  }
  env::ScopedEnv on("AUTHORITATIVE_VOUCHER_READBACK_ENABLED", std::string("TRUE"));
  EXPECT_TRUE(cj::voucher_readback_enabled(&config));
}

TEST(CommandCatalog, SetsTimeOutsAndThePostingTest) {
  namespace cc = command_catalog;
  // A fixed count makes any added or removed command fail here until the number is updated on
  // purpose.
  EXPECT_EQ(cc::supported_commands().size(), 28u);
  EXPECT_TRUE(cc::supported_commands().count("FETCH_STOCK_MASTERS"));
  EXPECT_FALSE(cc::supported_commands().count("FETCH_MASTER_IDENTITY_SET"));
  EXPECT_TRUE(cc::is_local("PAUSE_TALLY_WORK"));
  EXPECT_TRUE(cc::is_local("COLLECT_LOGS"));
  EXPECT_FALSE(cc::is_local("pause_tally_work")) << "types are compared as received";
  EXPECT_FALSE(cc::is_local("POST_VOUCHER"));
  EXPECT_TRUE(cc::is_company_write("POST_VOUCHER_BATCH"));
  EXPECT_FALSE(cc::is_company_write("FETCH_TALLY_DATA"));
  // This test trims and ignores case, unlike is_local above, and a made-up CREATE_ name counts as
  // well.
  EXPECT_TRUE(cc::part_of_a_posting(" post_voucher "));
  EXPECT_TRUE(cc::part_of_a_posting("CREATE_ANYTHING"));
  EXPECT_TRUE(cc::part_of_a_posting("VERIFY_VOUCHER"));
  EXPECT_FALSE(cc::part_of_a_posting("FETCH_TALLY_DATA"));
  EXPECT_EQ(cc::table_timeout_s("POST_VOUCHER"), 180);
  EXPECT_EQ(cc::table_timeout_s(" fetch_tally_data"), 900);
  EXPECT_EQ(cc::table_timeout_s("RESYNC_VOUCHERS"), 1200);
  EXPECT_EQ(cc::table_timeout_s("CREATE_UNIT"), 120);
  // An unknown type gets 120 seconds, the same as CREATE_UNIT, so that number alone does not show
  // that a type is listed.
  EXPECT_EQ(cc::table_timeout_s("NOT_A_TYPE"), 120);
}

}  // namespace
}  // namespace tally_agent
