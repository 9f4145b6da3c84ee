// The identity of a voucher upload chunk: order, checksum and id as a reader can recompute them.
#include "tally_agent/sync/voucher_sync_chunk.hpp"

#include <gtest/gtest.h>

#include "tally_agent/common/digest.hpp"

namespace tally_agent {
namespace {

using vouchers::LedgerEntry;
using vouchers::VoucherRecord;

// Builds vouchers that differ only in GUID, number, ids and amount, so a test controls exactly
// what changes the canonical text. The two ledger entries cancel out, -100 and +100 by default.
VoucherRecord voucher(const std::string& guid, std::int64_t alter_id, double amount = 100.0) {
  VoucherRecord v;
  v.company = "Shree Traders";
  v.guid = guid;
  v.alter_id = alter_id;
  v.master_id = alter_id;
  v.date = "2025-06-10";
  v.voucher_type = "Sales";
  v.voucher_number = "S/" + guid;
  v.narration = "Müller & Söhne";  // written as itself in the canonical text
  v.total_amount = amount;
  v.ledger_entries = {LedgerEntry{"Cash", -amount, "Yes", "No", {}}, LedgerEntry{"Sales", amount, "No", "No", {}}};
  return v;
}

TEST(VoucherChunkIdentity, AReaderCanRecomputeTheChecksumAndTheId) {
  const std::vector<VoucherRecord> records = {voucher("b", 12), voucher("a", 11)};
  const auto id = voucher_chunk_identity("Shree Traders", "Sales", "2025-06-16", records);
  std::vector<std::string> texts = {canonical_voucher_text(records[0]), canonical_voucher_text(records[1])};
  // The checksum covers the texts in sorted order. The records are handed over as b, a so that
  // hashing them in the order given would not match.
  std::sort(texts.begin(), texts.end());
  const std::string payload = "[" + texts[0] + "," + texts[1] + "]";
  EXPECT_EQ(id.payload_checksum, sha256_hex(payload));
  // The literal is split before the date because \x takes as many hex digits as follow it:
  // "\x1f2025" would be read as one overlong escape. "\x1fSales" needs no split, since S is not a
  // hex digit.
  EXPECT_EQ(id.chunk_id, sha256_hex("Shree Traders\x1fSales\x1f" "2025-06-16\x1f" + id.payload_checksum));
  EXPECT_EQ(id.chunk_id.size(), 64u);
  EXPECT_EQ(id.voucher_count, 2);
  EXPECT_EQ(id.min_alter_id, 11);
  EXPECT_EQ(id.max_alter_id, 12);
  std::vector<std::string> keys;
  // Kept in a variable because items() refers to the object it is called on, and a temporary would
  // be gone before the loop runs.
  const auto record = id.to_json();
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chunk_id", "company", "voucher_type", "current_date", "payload_checksum",
                                            "voucher_count", "min_alter_id", "max_alter_id"}));
}

TEST(VoucherChunkIdentity, TheCanonicalTextSortsKeysKeepsNonAsciiAndWritesWholeAmountsWithAPoint) {
  const std::string text = canonical_voucher_text(voucher("a", 11));
  // rfind with position 0 tests for a prefix. It also pins the key order, with alter_id first.
  EXPECT_EQ(text.rfind("{\"alter_id\":11,\"company\":\"Shree Traders\",\"date\":\"2025-06-10\",", 0), 0u) << text;
  EXPECT_NE(text.find("\"narration\":\"Müller & Söhne\""), std::string::npos);
  EXPECT_NE(text.find("\"total_amount\":100.0"), std::string::npos);
  EXPECT_NE(text.find("{\"amount\":-100.0,\"bill_allocations\":[],"), std::string::npos);
  // The first blank must be the one after the five letters of Shree, so no separator before it is
  // followed by a blank.
  EXPECT_EQ(text.find(' '), text.find("Shree Traders") + 5);  // no blank outside texts
}

TEST(VoucherChunkIdentity, OrderDoesNotChangeTheIdButAnyFieldTypeOrDateDoes) {
  const std::vector<VoucherRecord> forward = {voucher("a", 11), voucher("b", 12), voucher("c", 13)};
  // A rotation, c a b, so that no record stays in its old place.
  const std::vector<VoucherRecord> backward = {forward[2], forward[0], forward[1]};
  const auto base = voucher_chunk_identity("Shree Traders", "Sales", "2025-06-16", forward);
  EXPECT_EQ(voucher_chunk_identity("Shree Traders", "Sales", "2025-06-16", backward).chunk_id, base.chunk_id);

  auto changed = forward;
  // A change of 0.01 in one nested ledger entry is enough to give a new chunk.
  changed[1].ledger_entries[0].amount = -100.01;
  const auto edited = voucher_chunk_identity("Shree Traders", "Sales", "2025-06-16", changed);
  EXPECT_NE(edited.payload_checksum, base.payload_checksum);
  EXPECT_NE(edited.chunk_id, base.chunk_id);

  const auto other_type = voucher_chunk_identity("Shree Traders", "Receipt", "2025-06-16", forward);
  const auto other_day = voucher_chunk_identity("Shree Traders", "Sales", "2026-01-05", forward);
  // The checksum covers the records alone, so it stays the same here. Type and date enter only the
  // id, which keeps equal contents apart when they are sent for another type or on another day.
  EXPECT_EQ(other_type.payload_checksum, base.payload_checksum);
  EXPECT_NE(other_type.chunk_id, base.chunk_id);
  EXPECT_NE(other_day.chunk_id, base.chunk_id);

  // An empty chunk is valid: the hashed payload is the empty list, and the alter-id bounds are 0
  // because there is no record to take them from.
  const auto empty = voucher_chunk_identity("Shree Traders", "Sales", "2025-06-16", {});
  EXPECT_EQ(empty.payload_checksum, sha256_hex("[]"));
  EXPECT_EQ(empty.voucher_count, 0);
  EXPECT_EQ(empty.min_alter_id, 0);
  EXPECT_EQ(empty.max_alter_id, 0);
}

// An alter id of 0 stands for a record without one. The input mixes both groups, and each tie is
// given in reverse, so input order cannot pass for the right order.
TEST(VoucherChunkIdentity, RecordsWithoutAnAlterIdComeFirstAndTiesGoByCanonicalText) {
  const std::vector<VoucherRecord> records = {voucher("z", 5), voucher("b", 0), voucher("y", 5), voucher("a", 0),
                                              voucher("c", 2)};
  const auto ordered = order_vouchers(records);
  std::vector<std::string> guids;
  // The order holds indexes into the input; the records are not moved.
  for (const auto i : ordered.order) guids.push_back(records[i].guid);
  // Same alter id: "guid":"a" sorts before "guid":"b" inside otherwise equal texts.
  EXPECT_EQ(guids, (std::vector<std::string>{"a", "b", "c", "y", "z"}));
  // The canonical texts stay parallel to the input, not to the order. Index 0 is z, which comes
  // last in the order, so mixing up the two would show here.
  EXPECT_EQ(ordered.canonical[0], canonical_voucher_text(records[0]));
}

}  // namespace
}  // namespace tally_agent
