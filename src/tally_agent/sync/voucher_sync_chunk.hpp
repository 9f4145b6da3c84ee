// The deterministic identity of one voucher upload chunk: records ordered by alter id and
// canonical JSON, the payload checksum over their sorted canonical texts, and the chunk id over
// company, type, date and checksum, so the same records always make the same chunk and any
// change makes a new one. Pure functions over caller-owned records; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/vouchers/voucher_record.hpp"

namespace tally_agent {

struct VoucherChunkIdentity {
  std::string chunk_id;  // SHA-256 of company, type, current date and checksum joined by U+001F
  std::string company;
  std::string voucher_type;
  std::string current_date;
  std::string payload_checksum;  // SHA-256 of the canonical payload text
  std::int64_t voucher_count = 0;
  std::int64_t min_alter_id = 0;
  std::int64_t max_alter_id = 0;

  nlohmann::ordered_json to_json() const;  // the keys in the order above
  VoucherSyncChunk journal_row() const;
};

// The canonical JSON text of one record (keys sorted, no blanks, non-ASCII kept).
std::string canonical_voucher_text(const vouchers::VoucherRecord& record);

// Records in upload order: by alter id, ties by canonical text; the canonical texts kept.
struct OrderedVouchers {
  std::vector<std::size_t> order;       // indexes into the caller's records
  std::vector<std::string> canonical;   // canonical text of each record, by index
};
OrderedVouchers order_vouchers(const std::vector<vouchers::VoucherRecord>& records);

// The identity of the chunk holding `texts` (canonical texts in any order) whose alter ids
// run from `min_alter_id` to `max_alter_id`. A `repair_tag` joins the scope text as its fifth
// part: a repair's chunks get ids (and so idempotency keys) of their own, which a cloud that
// lost the rows of the first upload, but remembers its keys, has never answered.
VoucherChunkIdentity chunk_identity_of_texts(std::string_view company, std::string_view voucher_type,
                                             std::string_view current_date, std::vector<std::string_view> texts,
                                             std::int64_t min_alter_id, std::int64_t max_alter_id,
                                             std::string_view repair_tag = {});

VoucherChunkIdentity voucher_chunk_identity(std::string_view company, std::string_view voucher_type,
                                            std::string_view current_date,
                                            const std::vector<vouchers::VoucherRecord>& vouchers);

}  // namespace tally_agent
