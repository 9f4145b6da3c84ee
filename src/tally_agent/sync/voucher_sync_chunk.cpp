/*
 * Renders vouchers as canonical JSON and hashes the texts into chunk identities that do not depend
 * on input order. order_vouchers returns the texts along with the upload order, so a caller can
 * hash any group of them through chunk_identity_of_texts without rendering again.
 * voucher_chunk_identity does the whole job for one list and ends in that same function. The
 * result can then be written out as JSON or as a journal row.
 */
#include "tally_agent/sync/voucher_sync_chunk.hpp"

#include <algorithm>
#include <numeric>

#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"

namespace tally_agent {

nlohmann::ordered_json VoucherChunkIdentity::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["chunk_id"] = chunk_id;
  out["company"] = company;
  out["voucher_type"] = voucher_type;
  out["current_date"] = current_date;
  out["payload_checksum"] = payload_checksum;
  out["voucher_count"] = voucher_count;
  out["min_alter_id"] = min_alter_id;
  out["max_alter_id"] = max_alter_id;
  return out;
}

VoucherSyncChunk VoucherChunkIdentity::journal_row() const {
  // Filled by position, so the order must match the fields of VoucherSyncChunk; two swapped
  // strings would still compile.
  return {chunk_id, company, voucher_type, current_date, payload_checksum, voucher_count, min_alter_id, max_alter_id};
}

std::string canonical_voucher_text(const vouchers::VoucherRecord& record) {
  return json_text::canonical(record.to_json());
}

// Sorts indexes and leaves the records alone. Alter ids 7, 3, 5 give the order 1, 2, 0, and the
// text of the k-th voucher is canonical[order[k]].
OrderedVouchers order_vouchers(const std::vector<vouchers::VoucherRecord>& records) {
  OrderedVouchers out;
  out.canonical.reserve(records.size());
  for (const auto& record : records) out.canonical.push_back(canonical_voucher_text(record));
  out.order.resize(records.size());
  std::iota(out.order.begin(), out.order.end(), std::size_t{0});
  // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
  std::sort(out.order.begin(), out.order.end(), [&](std::size_t a, std::size_t b) {
    if (records[a].alter_id != records[b].alter_id) return records[a].alter_id < records[b].alter_id;
    return out.canonical[a] < out.canonical[b];
  });
  return out;
}

VoucherChunkIdentity chunk_identity_of_texts(std::string_view company, std::string_view voucher_type,
                                             std::string_view current_date, std::vector<std::string_view> texts,
                                             std::int64_t min_alter_id, std::int64_t max_alter_id,
                                             std::string_view repair_tag) {
  // Sorts this function's own copy of the views; the strings behind them must stay alive during
  // the call.
  std::sort(texts.begin(), texts.end());
  const std::string payload = json_text::array_of_texts(texts);

  VoucherChunkIdentity id;
  id.company = std::string(company);
  id.voucher_type = std::string(voucher_type);
  id.current_date = std::string(current_date);
  id.payload_checksum = sha256_hex(payload);
  id.voucher_count = static_cast<std::int64_t>(texts.size());
  // An empty chunk gets 0 and 0, whatever range was passed in.
  id.min_alter_id = texts.empty() ? 0 : min_alter_id;
  id.max_alter_id = texts.empty() ? 0 : max_alter_id;
  // The separator keeps neighbouring parts apart: without it, "AB" with "C" and "A" with "BC"
  // would give the same scope.
  const char unit_separator = '\x1f';
  std::string scope;
  scope.append(company).push_back(unit_separator);
  scope.append(voucher_type).push_back(unit_separator);
  scope.append(current_date).push_back(unit_separator);
  scope.append(id.payload_checksum);
  // Added only when present, so untagged chunks keep their four-part scope. The tag changes the
  // chunk id but not the payload checksum.
  if (!repair_tag.empty()) scope.append(1, unit_separator).append(repair_tag);
  id.chunk_id = sha256_hex(scope);
  return id;
}

VoucherChunkIdentity voucher_chunk_identity(std::string_view company, std::string_view voucher_type,
                                            std::string_view current_date,
                                            const std::vector<vouchers::VoucherRecord>& vouchers) {
  std::vector<std::string> texts;
  texts.reserve(vouchers.size());
  std::int64_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < vouchers.size(); ++i) {
    texts.push_back(canonical_voucher_text(vouchers[i]));
    // The first record seeds both bounds; starting from 0 would pin the minimum there. Alter ids
    // 5, 3, 9 give 3 and 9.
    lo = i == 0 ? vouchers[i].alter_id : std::min(lo, vouchers[i].alter_id);
    hi = i == 0 ? vouchers[i].alter_id : std::max(hi, vouchers[i].alter_id);
  }
  return chunk_identity_of_texts(company, voucher_type, current_date, {texts.begin(), texts.end()}, lo, hi);
}

}  // namespace tally_agent
