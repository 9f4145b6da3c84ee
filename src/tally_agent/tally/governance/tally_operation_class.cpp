/*
 * Maps an operation label to a class through one static table, then maps the class to a scheduler
 * number and a lane number by switch. Labels are normalised the same way when the table is built
 * and when it is searched, so case and surrounding blanks do not matter. The label-based functions
 * go through classify_operation, which falls back to USER_FETCH. Requests that carry only a
 * scheduler number take another path, which derives the lane from ranges of that number.
 */
#include "tally_agent/tally/governance/tally_operation_class.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include "tally_agent/common/text.hpp"

namespace tally_agent {
namespace {

// One class with its labels, stored already normalised so that a lookup is a plain set search.
struct ClassRow {
  OperationClass cls;
  std::set<std::string> labels;
};

// Used for both table labels and incoming ones; changing it for one side only would make lookups
// miss.
std::string trim_upper(std::string_view text) { return ascii_upper(trim_view(text)); }

// Blank labels are left out and repeated ones collapse in the set.
ClassRow make_row(OperationClass cls, std::initializer_list<std::string_view> labels) {
  ClassRow row{cls, {}};
  for (std::string_view label : labels) {
    std::string norm = trim_upper(label);
    if (!norm.empty()) row.labels.insert(std::move(norm));
  }
  return row;
}

// Searched in this order; the first row holding the label decides.
const std::vector<ClassRow>& class_rows() {
  // Built once on first use, which C++ makes thread-safe for a local static. USER_FETCH has no row
  // because it is what a failed search returns. A label must match in full, inner spaces included,
  // so a new operation needs its own entry here or it is treated as a user's fetch.
  static const std::vector<ClassRow> rows = {
      make_row(OperationClass::POST, {"IMPORT", "POST_VOUCHER"}),
      make_row(OperationClass::MASTER_MUTATION,
               {"CREATE_LEDGER", "CREATE_GROUP", "CREATE_STOCK_ITEM", "CREATE_UNIT", "ALTER_LEDGER"}),
      make_row(OperationClass::VERIFY, {"VERIFY_VOUCHER", "VOUCHER_READBACK", "MASTER_READBACK",
                                        "WEXEL VOUCHER READBACK COLLECTION"}),
      make_row(OperationClass::BATCH_POST, {"POST_VOUCHER_BATCH_ITEM"}),
      make_row(OperationClass::COMPANY_GUARD,
               {"COMPANY_IDENTITY_READ", "$$CURRENTCOMPANY", "SVCURRENTCOMPANY", "COMPANY", "COMPANYLIST",
                "WEXELCOMPANYPROFILE", "WEXELCOMPANYCAPS", "WEXELCURRENTPERIOD", "WEXELTAXUNITS"}),
      make_row(OperationClass::STATUS_PROBE, {"TALLY_STATUS", "TALLY_RECOVERY_PROBE"}),
      make_row(OperationClass::PROFILE_SYNC, {"WEXELENRICHLEDGERS", "STOCKITEMENRICHCOLL",
                                              "STOCKITEMGSTPROFILEBULK", "STOCKITEMGSTPROFILEWAVE"}),
      make_row(OperationClass::MASTER_SYNC,
               {"MASTER_SYNC", "HVRGROUPS", "HVRLEDGERS", "HVRSTOCKGROUPS", "HVRSTOCKITEMS", "HVRUNITS",
                "HVRVOUCHERTYPES", "HVRGODOWNS", "HVRCURRENCIES", "GRPCOLL", "LEDCOLL", "VTCOLL", "CURCOLL",
                "UNITCOLLECTION", "GPTALLGROUPS", "STOCKITEMLIST", "LEDGERLISTWAVE", "LEDGERAFFECTSSTOCKCOLL"}),
      make_row(OperationClass::VOUCHER_INCREMENTAL,
               {"VOUCHER_INCREMENTAL_SYNC", "VOZUDU INCREMENTAL VOUCHER COLLECTION"}),
      make_row(OperationClass::VOUCHER_BACKFILL,
               {"VOUCHER_SYNC", "VOUCHER_SYNC_PROBE", "VOUCHER_COUNT", "VOUCHER_ENUM", "VCHCOLL",
                "VOZUDU VOUCHER COLLECTION", "VOZUDU VOUCHER TYPE WINDOW COLLECTION",
                "WEXEL EXPLICIT DATE VOUCHER COLLECTION"}),
      make_row(OperationClass::DIAGNOSTIC, {"DIAGNOSTIC_PROBE", "RAW_VOUCHER_PROBE"}),
  };
  return rows;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// class added without a name. The return after it serves only values outside the enumeration.
std::string_view operation_class_name(OperationClass cls) {
  switch (cls) {
    case OperationClass::POST: return "POST";
    case OperationClass::MASTER_MUTATION: return "MASTER_MUTATION";
    case OperationClass::VERIFY: return "VERIFY";
    case OperationClass::BATCH_POST: return "BATCH_POST";
    case OperationClass::USER_FETCH: return "USER_FETCH";
    case OperationClass::COMPANY_GUARD: return "COMPANY_GUARD";
    case OperationClass::STATUS_PROBE: return "STATUS_PROBE";
    case OperationClass::PROFILE_SYNC: return "PROFILE_SYNC";
    case OperationClass::MASTER_SYNC: return "MASTER_SYNC";
    case OperationClass::VOUCHER_INCREMENTAL: return "VOUCHER_INCREMENTAL";
    case OperationClass::VOUCHER_BACKFILL: return "VOUCHER_BACKFILL";
    case OperationClass::DIAGNOSTIC: return "DIAGNOSTIC";
  }
  return "USER_FETCH";
}

std::string normalize_operation(std::optional<std::string_view> label) {
  if (!label) return {};
  return trim_upper(*label);
}

// For example " import " becomes "IMPORT", is found in the first row and gives POST, while
// "IMPORT2" is in no row and gives USER_FETCH.
OperationClass classify_operation(std::optional<std::string_view> label) {
  const std::string norm = normalize_operation(label);
  if (norm.empty()) return OperationClass::USER_FETCH;
  for (const ClassRow& row : class_rows()) {
    if (row.labels.count(norm) != 0) return row.cls;
  }
  return OperationClass::USER_FETCH;
}

const std::map<std::string, OperationClass>& known_operations() {
  static const std::map<std::string, OperationClass> all = [] {
    std::map<std::string, OperationClass> out;
    for (const ClassRow& row : class_rows()) {
      // emplace keeps the entry already there, so a label listed in two rows would get the first
      // row's class, just as in classify_operation.
      for (const std::string& label : row.labels) out.emplace(label, row.cls);
    }
    return out;
  }();
  return all;
}

TallyIoPriority io_priority_for_class(OperationClass cls) {
  switch (cls) {
    case OperationClass::POST: return TallyIoPriority::POST_VOUCHER;
    case OperationClass::MASTER_MUTATION: return TallyIoPriority::MASTER_MUTATION;
    case OperationClass::VERIFY: return TallyIoPriority::VERIFY_VOUCHER;
    // Batch items share number 10 with verifications, behind single posts at 0 and master changes
    // at 5. The scheduler number alone therefore cannot tell the two apart; the lane priority
    // does.
    case OperationClass::BATCH_POST: return TallyIoPriority::VERIFY_VOUCHER;
    case OperationClass::USER_FETCH: return TallyIoPriority::USER_FETCH;
    case OperationClass::COMPANY_GUARD: return TallyIoPriority::COMPANY_GUARD;
    case OperationClass::STATUS_PROBE: return TallyIoPriority::STATUS_PROBE;
    case OperationClass::PROFILE_SYNC: return TallyIoPriority::PROFILE_SYNC;
    case OperationClass::MASTER_SYNC: return TallyIoPriority::MASTER_SYNC;
    case OperationClass::VOUCHER_INCREMENTAL: return TallyIoPriority::VOUCHER_INCREMENTAL_SYNC;
    case OperationClass::VOUCHER_BACKFILL: return TallyIoPriority::VOUCHER_BACKFILL;
    case OperationClass::DIAGNOSTIC: return TallyIoPriority::DIAGNOSTIC_PROBE;
  }
  return TallyIoPriority::USER_FETCH;
}

// Lanes are coarser than scheduler numbers: twelve classes fall into four levels. The two scales
// do not always agree on what is background: STATUS_PROBE has scheduler number 60, above
// USER_PRIORITY_MAX, yet it runs in the interactive lane.
int lane_priority_for_class(OperationClass cls) {
  switch (cls) {
    case OperationClass::POST:
    case OperationClass::MASTER_MUTATION:
    case OperationClass::VERIFY:
      return LANE_PRIORITY_FOREGROUND;
    case OperationClass::BATCH_POST:
      // A batch item waits behind foreground and interactive work but goes ahead of the syncs: 50
      // lies between 10 and 100.
      return LANE_PRIORITY_BATCH;
    case OperationClass::PROFILE_SYNC:
    case OperationClass::MASTER_SYNC:
    case OperationClass::VOUCHER_INCREMENTAL:
    case OperationClass::VOUCHER_BACKFILL:
    case OperationClass::DIAGNOSTIC:
      return LANE_PRIORITY_BACKGROUND;
    case OperationClass::USER_FETCH:
    case OperationClass::COMPANY_GUARD:
    case OperationClass::STATUS_PROBE:
      return LANE_PRIORITY_INTERACTIVE;
  }
  return LANE_PRIORITY_INTERACTIVE;
}

TallyIoPriority priority_for_operation(std::optional<std::string_view> label) {
  return io_priority_for_class(classify_operation(label));
}

int lane_priority_for(std::optional<std::string_view> label) {
  return lane_priority_for_class(classify_operation(label));
}

// The bounds are 10 and 70, both inclusive: 5 gives foreground, 20 and 60 give interactive, 80 and
// FOREIGN_REQUEST's 120 give background. The batch lane is never returned, because number 10
// counts as foreground here. Renumbering TallyIoPriority moves these bounds along with it, so the
// order of its values matters.
int lane_priority_for_io(std::optional<int> io_priority) {
  if (!io_priority) return LANE_PRIORITY_INTERACTIVE;
  if (*io_priority <= priority_value(TallyIoPriority::VERIFY_VOUCHER)) return LANE_PRIORITY_FOREGROUND;
  if (*io_priority >= priority_value(TallyIoPriority::PROFILE_SYNC)) return LANE_PRIORITY_BACKGROUND;
  return LANE_PRIORITY_INTERACTIVE;
}

}  // namespace tally_agent
