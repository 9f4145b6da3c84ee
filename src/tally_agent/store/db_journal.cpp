// The durable command journal: one row per write intent, moved only by guarded updates, so
// that a repeated delivery, a crash or two racing workers never send a write twice.
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {

namespace js = journal_state;

namespace {

// States of a row whose write was claimed for sending but whose outcome is not settled. PREPARED
// is left out because nothing was sent yet, and COMPLETED and FAILED_BEFORE_DISPATCH are left out
// so that a settled row cannot be settled again.
const std::vector<std::string_view> kUnresolved = {js::kDispatched, js::kResponseReceived, js::kVerifying,
                                                   js::kOutcomeUnknown};

// The same set as kUnresolved, spelled for statements built as text. The two must change together,
// or the reconciliation claim and the metrics would disagree with the guarded updates about which
// rows are open.
constexpr std::string_view kUnresolvedSql = "('DISPATCHED', 'RESPONSE_RECEIVED', 'VERIFYING', 'OUTCOME_UNKNOWN')";

// NULL and the empty string both mean not quarantined. For NULL the first half is already false,
// so the whole test is false rather than NULL and can be put behind NOT.
constexpr std::string_view kQuarantinedSql = "(quarantined_at IS NOT NULL AND quarantined_at <> '')";
// Reads the dispatch time, not the state, so it still tells whether a row may have been sent after
// its state has moved on.
constexpr std::string_view kNeverDispatchedSql = "(dispatched_at IS NULL OR dispatched_at = '')";

// Builds the list for an IN clause: 3 gives "(?, ?, ?)" and 0 gives "()". Both callers deal with
// an empty list before they get here.
std::string placeholders(std::size_t n) {
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out + ")";
}

}  // namespace

std::optional<DbRow> Database::get_command(std::string_view command_id) {
  return first(query("SELECT * FROM command_journal WHERE command_id = ?", {command_id}));
}

std::optional<DbRow> Database::get_command_by_idempotency_key(std::string_view idempotency_key) {
  return first(query("SELECT * FROM command_journal WHERE idempotency_key = ?", {idempotency_key}));
}

// Inserts the intent unless a row already stands in its way, then reads back whichever row holds
// the idempotency key. A repeated delivery therefore gets the earlier row with its present state,
// and that row's command_id can differ from the one in the intent. Callers must go on with the
// returned row, not with their own intent.
std::optional<DbRow> Database::create_or_get_command(const CommandIntent& intent) {
  const std::pair<std::string_view, const std::string*> required[] = {
      {"command_id", &intent.command_id},       {"idempotency_key", &intent.idempotency_key},
      {"operation_type", &intent.operation_type}, {"company_name", &intent.company_name},
      {"payload_hash", &intent.payload_hash}};
  // An empty string is a value to SQL and would pass a NOT NULL column, so the required fields are
  // tested here, before anything is written. The thrown error names the first one that is empty.
  for (const auto& [name, value] : required) {
    if (value->empty()) {
      throw DbError(DbErrorKind::InvalidArgument, "command intent lacks its " + std::string(name));
    }
  }
  // Held over the insert and the read, so that no other thread using this lock changes the row in
  // between.
  auto held = lock();
  // An empty time is no time: a row dated '' would sort before every other and never age.
  const std::string created =
      intent.created_at && !intent.created_at->empty() ? *intent.created_at : now_utc();
  execute(
      "INSERT OR IGNORE INTO command_journal (command_id, idempotency_key, operation_type, company_name, "
      "company_fingerprint, source_id, payload_hash, payload_json, state, retry_allowed, target_type, "
      "target_name, desired_state_json, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'PREPARED', 0, ?, ?, ?, ?, ?)",
      {intent.command_id, intent.idempotency_key, intent.operation_type, intent.company_name,
       intent.company_fingerprint, intent.source_id, intent.payload_hash, intent.payload_json, intent.target_type,
       intent.target_name, intent.desired_state_json, created, created});
  return get_command_by_idempotency_key(intent.idempotency_key);
}

// Shared step behind most state changes: the states in allowed_states are tested in the same
// UPDATE that changes the row, so there is no gap between test and write. The row is read back
// whether or not the update matched, so a refused change is no error; callers see it by the state
// in the result. An unknown command_id gives nullopt.
std::optional<DbRow> Database::guarded_update(std::string_view command_id, const std::string& now,
                                              const std::vector<std::pair<std::string, DbValue>>& fields,
                                              const std::vector<std::string_view>& allowed_states) {
  // The callers already hold this lock when they get here, so lock() has to allow nesting on one
  // thread.
  auto held = lock();
  std::string sql = "UPDATE command_journal SET ";
  DbParams params;
  // Values are bound in the order their question marks appear: fields, time, command_id, states.
  // With state and outcome_code guarded by one state, the text is "SET state = ?, outcome_code =
  // ?, updated_at = ? WHERE command_id = ? AND state IN (?)". Column names go into the text itself
  // and must be literals from this code.
  for (const auto& [column, value] : fields) {
    sql += column + " = ?, ";
    params.push_back(value);
  }
  // Every field ends in a comma, so updated_at has to come last to close the list.
  sql += "updated_at = ? WHERE command_id = ?";
  params.emplace_back(now);
  params.emplace_back(command_id);
  // An empty list means no guard at all: the update then applies in whatever state the row is.
  // Only the setters that leave the state alone pass one.
  if (!allowed_states.empty()) {
    sql += " AND state IN " + placeholders(allowed_states.size());
    for (auto state : allowed_states) params.emplace_back(state);
  }
  execute(sql, params);
  return get_command(command_id);
}

// Decides which worker may send. Of two workers racing for a PREPARED row, the first changes 1 row
// and gets true; the second finds DISPATCHED, changes 0 rows and gets false. False also covers an
// unknown command_id, and after false the caller must not send.
bool Database::claim_command_for_dispatch(std::string_view command_id) {
  auto held = lock();
  const std::string now = now_utc();
  const std::string_view claim =
      "UPDATE command_journal SET state = 'DISPATCHED', dispatched_at = ?, updated_at = ? "
      "WHERE command_id = ? AND state = 'PREPARED'";
  // SQLite does not let synchronous be changed inside an open transaction, so a nested claim runs
  // as it is. It becomes lasting only with the outer commit, which must come before the send.
  if (tx_depth_ > 0) return execute(claim, {now, now, command_id}) == 1;
  // The store runs synchronous=NORMAL, whose last commits a power cut may undo; the claim is
  // the one commit that must be on disk before the write leaves.
  conn().exec_script("PRAGMA synchronous=FULL;");
  int changed = 0;
  try {
    changed = execute(claim, {now, now, command_id});
  } catch (...) {
    conn().exec_script("PRAGMA synchronous=NORMAL;");
    throw;
  }
  conn().exec_script("PRAGMA synchronous=NORMAL;");
  return changed == 1;
}

// Undoes a claim when the caller knows that nothing left the process. Clearing dispatched_at is
// what makes the row retryable: rearm_command_for_retry accepts only rows without a dispatch time.
// The full round is claim, not sent, rearm, then a new claim.
std::optional<DbRow> Database::mark_command_not_sent(std::string_view command_id, std::string_view outcome_code,
                                                     const std::optional<std::string>& error_json) {
  auto held = lock();
  const std::string now = now_utc();
  // Only DISPATCHED is allowed, since a row with a response, or one already in doubt, can no
  // longer be declared unsent.
  return guarded_update(command_id, now,
                        {{"state", js::kFailedBeforeDispatch},
                         {"outcome_code", outcome_code},
                         {"retry_allowed", true},
                         {"dispatched_at", std::nullopt},
                         {"completed_at", now},
                         {"error_json", error_json}},
                        {js::kDispatched});
}

// Returns a failed row to PREPARED so that it can be claimed again. All four conditions must hold:
// failed before dispatch, retry allowed, no dispatch time and no quarantine. Otherwise the row
// comes back unchanged, so the caller checks for PREPARED. The outcome fields are cleared for the
// new attempt, while failure_count goes on counting across attempts.
std::optional<DbRow> Database::rearm_command_for_retry(std::string_view command_id) {
  auto held = lock();
  execute("UPDATE command_journal SET state = 'PREPARED', outcome_code = NULL, retry_allowed = 0, "
          "completed_at = NULL, cloud_acknowledged = 0, updated_at = ? "
          "WHERE command_id = ? AND state = 'FAILED_BEFORE_DISPATCH' AND retry_allowed = 1 AND " +
              std::string(kNeverDispatchedSql) + " AND NOT " + std::string(kQuarantinedSql),
          {now_utc(), command_id});
  return get_command(command_id);
}

// Returns the row and not whether this call moved it: a row that another worker had already
// dispatched looks the same. Where that matters, claim_command_for_dispatch gives the answer.
std::optional<DbRow> Database::mark_command_dispatched(std::string_view command_id) {
  // Only an intent that was never sent may be marked sent; a settled row keeps its outcome.
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now, {{"state", js::kDispatched}, {"dispatched_at", now}}, {js::kPrepared});
}

// Stores the answer before it is judged, so that it outlasts a crash during verification. A
// response arriving after the row has become OUTCOME_UNKNOWN changes nothing, and its result_json
// is not stored here.
std::optional<DbRow> Database::mark_command_response_received(std::string_view command_id,
                                                              const std::optional<std::string>& result_json) {
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now,
                        {{"state", js::kResponseReceived}, {"response_received_at", now}, {"result_json", result_json}},
                        {js::kDispatched});
}

// RESPONSE_RECEIVED may be skipped, so a write whose response was never recorded can still be
// verified. A row in OUTCOME_UNKNOWN stays there until it is settled.
std::optional<DbRow> Database::mark_command_verifying(std::string_view command_id) {
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now, {{"state", js::kVerifying}}, {js::kDispatched, js::kResponseReceived});
}

// Settles a sent command from any unresolved state, OUTCOME_UNKNOWN included, so that
// reconciliation can close a row long after the send. The first completion wins: a second one
// finds COMPLETED, matches nothing and gets the stored outcome back. A PREPARED row is refused and
// needs complete_command_without_dispatch.
std::optional<DbRow> Database::complete_command(std::string_view command_id, const CommandCompletion& completion) {
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now,
                        {{"state", js::kCompleted},
                         {"outcome_code", completion.outcome_code},
                         {"retry_allowed", completion.retry_allowed},
                         {"tally_master_id", completion.tally_master_id},
                         {"tally_guid", completion.tally_guid},
                         {"tally_alter_id", completion.tally_alter_id},
                         {"result_json", completion.result_json},
                         {"verified_at", now},
                         {"completed_at", now}},
                        kUnresolved);
}

// Closes a command whose result is known without sending it. Since only PREPARED matches, this and
// the dispatch claim exclude each other: whichever runs first takes the row. dispatched_at is not
// set, so the row still counts as never dispatched.
std::optional<DbRow> Database::complete_command_without_dispatch(std::string_view command_id,
                                                                 const CommandCompletion& completion) {
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now,
                        {{"state", js::kCompleted},
                         {"outcome_code", completion.outcome_code},
                         {"retry_allowed", completion.retry_allowed},
                         {"tally_master_id", completion.tally_master_id},
                         {"tally_guid", completion.tally_guid},
                         {"result_json", completion.result_json},
                         {"verified_at", now},
                         {"completed_at", now}},
                        {js::kPrepared});
}

// Covers failures before the claim, whereas mark_command_not_sent covers those after it. With
// retry_allowed true the row can be rearmed; with false rearm_command_for_retry leaves it as it
// is.
std::optional<DbRow> Database::mark_command_failed_before_dispatch(std::string_view command_id,
                                                                   std::string_view outcome_code, bool retry_allowed) {
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now,
                        {{"state", js::kFailedBeforeDispatch},
                         {"outcome_code", outcome_code},
                         {"retry_allowed", retry_allowed},
                         {"completed_at", now}},
                        {js::kPrepared});
}

// Leaves completed_at alone, because the command is still open and remains claimable for
// reconciliation. Calling it again on a row in doubt replaces the code, flag and error with the
// newer ones. Even with retry_allowed true the row cannot be rearmed, as rearming asks for
// FAILED_BEFORE_DISPATCH.
std::optional<DbRow> Database::mark_command_outcome_unknown(std::string_view command_id, std::string_view outcome_code,
                                                            bool retry_allowed,
                                                            const std::optional<std::string>& error_json) {
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now,
                        {{"state", js::kOutcomeUnknown},
                         {"outcome_code", outcome_code},
                         {"retry_allowed", retry_allowed},
                         {"error_json", error_json}},
                        kUnresolved);
}

// Settles a row in doubt as COMPLETED and leaves the verdict to outcome_code and retry_allowed.
// Unlike complete_command it sets neither verified_at nor the Tally identifiers. The dispatch time
// stays, so this row itself is not sent again by way of rearming.
std::optional<DbRow> Database::resolve_command_safe_to_retry(std::string_view command_id,
                                                             std::string_view outcome_code, bool retry_allowed,
                                                             const std::optional<std::string>& reason_code,
                                                             const std::optional<std::string>& result_json) {
  auto held = lock();
  const std::string now = now_utc();
  std::vector<std::pair<std::string, DbValue>> fields = {
      {"state", js::kCompleted}, {"outcome_code", outcome_code}, {"retry_allowed", retry_allowed},
      {"completed_at", now}};
  // An absent value is left out of the update instead of being written as NULL, so a result or
  // error stored earlier survives.
  if (result_json) fields.emplace_back("result_json", *result_json);
  if (reason_code) {
    // error_json holds a JSON object, so the bare code is wrapped: a code X is stored as an object
    // with reason_code set to X.
    nlohmann::ordered_json reason = {{"reason_code", *reason_code}};
    fields.emplace_back("error_json", json_text::spaced(reason, /*ensure_ascii=*/true));
  }
  return guarded_update(command_id, now, fields, kUnresolved);
}

// Evidence setters such as this one pass no allowed states: they record facts about a command
// without moving it, so they work on settled rows too.
std::optional<DbRow> Database::set_command_prewrite_state(std::string_view command_id,
                                                          std::string_view prewrite_state_json) {
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now, {{"prewrite_state_json", prewrite_state_json}}, {});
}

// Replaces the whole stored document; a caller adding to earlier evidence must merge it first.
std::optional<DbRow> Database::set_command_verification(std::string_view command_id,
                                                        std::string_view verification_json) {
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now, {{"verification_json", verification_json}}, {});
}

std::optional<DbRow> Database::set_command_identity(std::string_view command_id, std::string_view identity_json) {
  auto held = lock();
  const std::string now = now_utc();
  return guarded_update(command_id, now, {{"identity_json", identity_json}}, {});
}

// Stores what reconciliation found without settling the row. Without next_reconcile_at the planned
// time stays as it was, whereas release_reconciliation_lease overwrites it with NULL.
std::optional<DbRow> Database::update_reconciliation_evidence(std::string_view command_id,
                                                              std::string_view evidence_json,
                                                              const std::optional<std::string>& /*reason_code*/,
                                                              const std::optional<std::string>& next_reconcile_at) {
  auto held = lock();
  const std::string now = now_utc();
  std::vector<std::pair<std::string, DbValue>> fields = {{"reconciliation_json", evidence_json}};
  if (next_reconcile_at) fields.emplace_back("next_reconcile_at", *next_reconcile_at);
  return guarded_update(command_id, now, fields, {});
}

// The count is raised inside the statement, so no increment is lost between a read and a write.
// NULL plus 1 would stay NULL in SQL, hence COALESCE: a fresh row goes from NULL to 1, then to 2.
// State and quarantine are left to the caller.
std::optional<DbRow> Database::record_command_failure(std::string_view command_id, std::string_view failure_code) {
  auto held = lock();
  execute(
      "UPDATE command_journal SET failure_count = COALESCE(failure_count, 0) + 1, last_failure_code = ?, "
      "updated_at = ? WHERE command_id = ?",
      {failure_code, now_utc(), command_id});
  return get_command(command_id);
}

// The first quarantine wins: a second call matches nothing, so the original time and reason are
// kept. The state is not changed, which lets release_quarantine decide later where the row
// belongs. Clearing retry_allowed also stops rearming.
std::optional<DbRow> Database::quarantine_command(std::string_view command_id, std::string_view reason) {
  auto held = lock();
  const std::string now = now_utc();
  execute(
      "UPDATE command_journal SET quarantined_at = ?, quarantine_reason = ?, retry_allowed = 0, updated_at = ? "
      "WHERE command_id = ? AND NOT " + std::string(kQuarantinedSql),
      {now, reason, now, command_id});
  return get_command(command_id);
}

std::optional<DbRow> Database::release_quarantine(std::string_view command_id) {
  // Only a quarantined row is released; a row that was never sent goes back to PREPARED, one
  // that may have reached Tally keeps its state for reconciliation.
  return transaction([&]() -> std::optional<DbRow> {
    const std::string now = now_utc();
    // The test is the dispatch time and not the state, so a row whose claim was undone by
    // mark_command_not_sent counts as unsent and can be claimed anew.
    execute("UPDATE command_journal SET state = 'PREPARED', quarantined_at = NULL, quarantine_reason = NULL, "
            "outcome_code = NULL, retry_allowed = 1, updated_at = ? WHERE command_id = ? AND " +
                std::string(kQuarantinedSql) + " AND " + std::string(kNeverDispatchedSql),
            {now, command_id});
    // Cannot match a row the first update released, as that one is no longer quarantined. A row in
    // DISPATCHED with a dispatch time passes the first update untouched and is released here, with
    // retry_allowed at 0 because a second send could duplicate the write.
    execute("UPDATE command_journal SET quarantined_at = NULL, quarantine_reason = NULL, retry_allowed = 0, "
            "updated_at = ? WHERE command_id = ? AND " +
                std::string(kQuarantinedSql) + " AND NOT " + std::string(kNeverDispatchedSql),
            {now, command_id});
    return get_command(command_id);
  });
}

// An unknown command_id also gives false.
bool Database::is_command_quarantined(std::string_view command_id) {
  return !query("SELECT 1 FROM command_journal WHERE command_id = ? AND " + std::string(kQuarantinedSql),
                {command_id})
              .empty();
}

// Latest quarantine first. The columns are named one by one, which keeps payloads and evidence out
// of the listing.
std::vector<DbRow> Database::list_quarantined_commands(int limit) {
  return query(
      "SELECT command_id, operation_type, state, outcome_code, target_type, target_name, failure_count, "
      "last_failure_code, quarantined_at, quarantine_reason, created_at, updated_at FROM command_journal WHERE " +
          std::string(kQuarantinedSql) + " ORDER BY quarantined_at DESC LIMIT ?",
      {limit});
}

// Takes a lease on an unresolved row, true for the one worker that gets it. A lease that has run
// out can be taken over, so a crashed owner does not block the row for good. Times are compared as
// text, so lease_until must have the format of now_utc(). The comparison is strict: a lease until
// 10:05:00 still holds at 10:05:00. The attempt counter rises only when the lease is granted.
bool Database::claim_command_for_reconciliation(std::string_view command_id, std::string_view owner,
                                                std::string_view lease_until) {
  auto held = lock();
  const std::string now = now_utc();
  return execute("UPDATE command_journal SET reconcile_owner = ?, reconcile_lease_until = ?, "
                 "reconcile_attempts = COALESCE(reconcile_attempts, 0) + 1, last_reconcile_at = ?, updated_at = ? "
                 "WHERE command_id = ? AND (reconcile_lease_until IS NULL OR reconcile_lease_until < ?) "
                 "AND state IN " +
                     std::string(kUnresolvedSql),
                 {owner, lease_until, now, now, command_id, now}) == 1;
}

// Ends the lease at once instead of waiting for it to run out, and keeps the attempt count.
// Passing no next_reconcile_at erases the planned time.
void Database::release_reconciliation_lease(std::string_view command_id,
                                            const std::optional<std::string>& next_reconcile_at) {
  execute(
      "UPDATE command_journal SET reconcile_owner = NULL, reconcile_lease_until = NULL, next_reconcile_at = ?, "
      "updated_at = ? WHERE command_id = ?",
      {next_reconcile_at, now_utc(), command_id});
}

CommandJournalMetrics Database::command_journal_metrics() {
  // Each comparison yields 0 or 1, so SUM counts the matching rows; over an empty table SUM is
  // NULL, which COALESCE turns into 0. The figures overlap: one DISPATCHED, two VERIFYING and one
  // OUTCOME_UNKNOWN row give unresolved 4, verifying 2 and outcome_unknown 1. needs_review goes by
  // outcome_code in whatever state.
  auto rows = query(
      "SELECT COALESCE(SUM(state IN " + std::string(kUnresolvedSql) + "), 0) AS unresolved, "
      "COALESCE(SUM(state = 'VERIFYING'), 0) AS verifying, "
      "COALESCE(SUM(state = 'OUTCOME_UNKNOWN'), 0) AS outcome_unknown, "
      "COALESCE(SUM(state = 'COMPLETED' AND cloud_acknowledged = 0), 0) AS completed_unacknowledged, "
      "COALESCE(SUM(outcome_code = 'POSTED_NEEDS_REVIEW'), 0) AS needs_review, "
      "COALESCE(SUM(state = 'COMPLETED' AND cloud_acknowledged = 2), 0) AS completed_ack_refused FROM command_journal");
  CommandJournalMetrics metrics;
  // An aggregate without GROUP BY yields exactly one row even for an empty journal, so front() has
  // something to return.
  const auto& row = rows.front();
  metrics.unresolved = row.integer("unresolved").value_or(0);
  metrics.verifying = row.integer("verifying").value_or(0);
  metrics.outcome_unknown = row.integer("outcome_unknown").value_or(0);
  metrics.completed_unacknowledged = row.integer("completed_unacknowledged").value_or(0);
  metrics.needs_review = row.integer("needs_review").value_or(0);
  metrics.completed_ack_refused = row.integer("completed_ack_refused").value_or(0);
  return metrics;
}

nlohmann::ordered_json CommandJournalMetrics::to_json() const {
  return {{"available", available},
          {"unresolved", unresolved},
          {"verifying", verifying},
          {"outcome_unknown", outcome_unknown},
          {"completed_unacknowledged", completed_unacknowledged},
          {"needs_review", needs_review},
          {"completed_ack_refused", completed_ack_refused}};
}

// Oldest first, so that long-waiting commands are not starved by new ones under the limit. The
// states are the caller's choice and are not checked against kUnresolved; leases and quarantine
// are not looked at either.
std::vector<DbRow> Database::list_unresolved_commands(std::string_view operation_type,
                                                      const std::vector<std::string>& states, int limit) {
  // No states means no matches, answered without a query.
  if (states.empty()) return {};
  DbParams params = {operation_type};
  for (const auto& state : states) params.emplace_back(state);
  params.emplace_back(limit);
  return query("SELECT * FROM command_journal WHERE operation_type = ? AND state IN " + placeholders(states.size()) +
                   " ORDER BY created_at ASC LIMIT ?",
               params);
}

// cloud_acknowledged is 0 while the cloud has not answered, 1 once it accepted and 2 once it
// refused. Only 0 is listed, so a refused result is not offered again and again.
std::vector<DbRow> Database::list_unacknowledged_completed_commands(int limit) {
  return query(
      "SELECT * FROM command_journal WHERE state = 'COMPLETED' AND cloud_acknowledged = 0 "
      "ORDER BY created_at ASC LIMIT ?",
      {limit});
}

// True only for the call that moves the flag from 0 to 1. A repeated acknowledgement gives false
// and leaves updated_at alone.
bool Database::mark_command_cloud_acknowledged(std::string_view command_id) {
  return execute(
             "UPDATE command_journal SET cloud_acknowledged = 1, updated_at = ? "
             "WHERE command_id = ? AND state = 'COMPLETED' AND cloud_acknowledged = 0",
             {now_utc(), command_id}) == 1;
}

// Shares its guard with the acknowledgement, so whichever answer is recorded first stands and the
// other cannot replace it.
bool Database::mark_command_cloud_ack_refused(std::string_view command_id) {
  return execute(
             "UPDATE command_journal SET cloud_acknowledged = 2, updated_at = ? "
             "WHERE command_id = ? AND state = 'COMPLETED' AND cloud_acknowledged = 0",
             {now_utc(), command_id}) == 1;
}

}  // namespace tally_agent
