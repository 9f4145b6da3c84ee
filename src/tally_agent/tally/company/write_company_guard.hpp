// The write-company guard: which requests are writes and which company they name, whether
// exactly the expected company is open before and after a write, the per-thread command scope,
// the checked-write flag and token. Decisions are pure and thread-safe; scope and flag belong
// to the calling thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

// Result codes.
inline constexpr std::string_view COMPANY_GUARD_FAILED = "COMPANY_GUARD_FAILED";
inline constexpr std::string_view COMPANY_IDENTITY_CHANGED_DURING_WRITE = "COMPANY_IDENTITY_CHANGED_DURING_WRITE";
inline constexpr std::string_view COMPANY_IDENTITY_UNVERIFIED_AFTER_WRITE = "COMPANY_IDENTITY_UNVERIFIED_AFTER_WRITE";

// Refusal reasons.
inline constexpr std::string_view NO_TARGET_COMPANY = "NO_TARGET_COMPANY";
inline constexpr std::string_view TARGET_COMPANY_CONFLICT = "TARGET_COMPANY_CONFLICT";
inline constexpr std::string_view TARGET_COMPANY_NOT_SETTABLE = "TARGET_COMPANY_NOT_SETTABLE";
inline constexpr std::string_view EXPECTED_IDENTITY_MISSING = "EXPECTED_IDENTITY_MISSING";
inline constexpr std::string_view IDENTITY_UNREADABLE = "IDENTITY_UNREADABLE";
inline constexpr std::string_view TARGET_COMPANY_NOT_OPEN = "TARGET_COMPANY_NOT_OPEN";
inline constexpr std::string_view SAME_NAME_COMPANIES_OPEN = "SAME_NAME_COMPANIES_OPEN";
inline constexpr std::string_view COMPANY_GUID_UNREADABLE = "COMPANY_GUID_UNREADABLE";
inline constexpr std::string_view COMPANY_GUID_CHANGED = "COMPANY_GUID_CHANGED";
inline constexpr std::string_view WRITE_DOCUMENT_TYPE_REFUSED = "WRITE_DOCUMENT_TYPE_REFUSED";
inline constexpr std::string_view LEGACY_WRITE_JOB_UNSUPPORTED = "LEGACY_WRITE_JOB_UNSUPPORTED";

// The header that marks a write this process's guard let through.
inline constexpr std::string_view CHECKED_WRITE_HEADER = "X-Wexel-Checked-Write";

// 48 lower-case hex digits from 24 random bytes, made once per process; only in memory,
// never stored or logged.
const std::string& process_write_token();
extern const std::string& PROCESS_WRITE_TOKEN;
// Constant-time comparison of a header value with this process's token.
bool is_process_write_token(std::string_view header_value);

// ---- Request kinds -------------------------------------------------------------------

enum class RequestKind { WRITE, READ, UNKNOWN, NOT_A_TALLY_REQUEST };
std::string_view request_kind_name(RequestKind kind);

// WRITE when any TALLYREQUEST says import..., READ when all say exactly export, UNKNOWN for
// anything else (another action, an empty value, a value holding markup such as CDATA or a
// comment, an unterminated element), NOT_A_TALLY_REQUEST when there is none at all.
RequestKind classify_request(std::string_view request);
// WRITE and UNKNOWN are writes.
bool is_write(std::string_view request);
// Whether "<!DOCTYPE" (any case) is written anywhere in the request, even inside a comment or
// CDATA: entities a document type declares are expanded by some readers and not by the guard,
// so a write that carries one could name a company the guard never saw.
bool has_document_type(std::string_view request);

// Every company named in a SVCURRENTCOMPANY element, decoded and trimmed, in order,
// duplicates kept, empty values dropped; elements written inside comments, CDATA sections,
// processing instructions or the document type are not elements and name nothing, exactly
// as an XML parser reads the request.
std::vector<std::string> target_companies(std::string_view request);

inline constexpr std::string_view NO_REQUEST_DESCRIPTION = "no request description to name the target company in";

struct TargetPlacement {
  std::optional<std::string> request;  // the request naming the company, when it could be placed
  std::string error;                   // NO_REQUEST_DESCRIPTION otherwise
};
// The request with SVCURRENTCOMPANY (the name escaped) placed in its request description.
TargetPlacement with_target_company(std::string_view request, std::string_view company);

// ---- Open companies --------------------------------------------------------------------

struct LoadedCompany {
  std::string name;
  std::string guid;
  bool operator==(const LoadedCompany&) const = default;
};
using LoadedCompanies = std::vector<LoadedCompany>;

// Cleans and parses an answer into `into`; false when it does not parse or has no root.
using AnswerParser = std::function<bool(std::string_view answer, pugi::xml_document& into)>;
// The default parser: sanitize_xml, then the one answer rule (nothing outside or after the root).
bool parse_tally_answer(std::string_view answer, pugi::xml_document& into);

// (name, GUID) of every COMPANY directly inside a COLLECTION of the company-list answer, in
// Tally's order; nothing when the answer is empty, unparseable or has no COLLECTION.
std::optional<LoadedCompanies> loaded_companies(std::string_view answer,
                                                const AnswerParser& parse = parse_tally_answer);

using CompanyKeyFunction = std::function<std::string(std::string_view)>;
// canonicalize_company, as a key function.
CompanyKeyFunction default_company_key();

struct BeforeWriteDecision {
  std::optional<std::string> guid;    // the GUID to write to, present only when the write may go
  std::optional<std::string> reason;  // the refusal reason, absent when it may
  std::string message;                // the refusal's sentence, empty when it may
};
BeforeWriteDecision decide_before_write(std::string_view target, const std::optional<LoadedCompanies>& loaded,
                                        std::optional<std::string_view> expected_guid,
                                        const CompanyKeyFunction& key = default_company_key());

// Absent when exactly one open company has the name and carries the expected GUID, else the
// refusal reason. A failing (or throwing) reader counts as an unreadable list.
using LoadedCompaniesReader = std::function<std::optional<LoadedCompanies>()>;
std::optional<std::string> registered_books_problem(const LoadedCompaniesReader& read, std::string_view company,
                                                    std::optional<std::string_view> expected_guid,
                                                    const CompanyKeyFunction& key = default_company_key());

enum class AfterWriteVerdict { SAME, CHANGED, UNREADABLE };
std::string_view after_write_name(AfterWriteVerdict verdict);
AfterWriteVerdict decide_after_write(std::string_view target, std::string_view guid_before,
                                     const std::optional<LoadedCompanies>& loaded_after,
                                     const CompanyKeyFunction& key = default_company_key());

// ---- Command scope ---------------------------------------------------------------------

struct RefusalRecord {
  std::string reason;
  std::string message;
  std::optional<std::string> target;
  nlohmann::ordered_json to_json() const;
};

struct ProofRecord {
  std::string target;
  std::string guid;  // as seen before the write
  AfterWriteVerdict after = AfterWriteVerdict::UNREADABLE;
  bool tally_replied = false;
  nlohmann::ordered_json to_json() const;
};

struct CommandScope {
  std::optional<std::string> expected_company;  // trimmed; absent when empty
  std::optional<std::string> expected_guid;     // trimmed; absent when empty
  std::string label;
  std::vector<RefusalRecord> refusals;
  std::vector<ProofRecord> proofs;
};

// Opens a scope for the calling thread for the guard's lifetime; the outer scope (if any)
// comes back when it ends, however the block is left.
class CommandScopeGuard {
 public:
  explicit CommandScopeGuard(std::optional<std::string_view> expected_company = std::nullopt,
                             std::optional<std::string_view> expected_guid = std::nullopt,
                             std::string label = {});
  ~CommandScopeGuard();
  CommandScopeGuard(const CommandScopeGuard&) = delete;
  CommandScopeGuard& operator=(const CommandScopeGuard&) = delete;
  CommandScope& scope() { return scope_; }

 private:
  CommandScope scope_;
  CommandScope* previous_;
};

// Runs `block(scope)` inside a fresh scope and answers what it answers.
template <typename Block>
auto command_scope(std::optional<std::string_view> expected_company, std::optional<std::string_view> expected_guid,
                   std::string label, Block&& block) {
  CommandScopeGuard guard(expected_company, expected_guid, std::move(label));
  return block(guard.scope());
}

// The calling thread's innermost open scope, or null.
CommandScope* current_scope();

// Raises the calling thread's checked-write flag for the guard's lifetime.
class CheckedWriteGuard {
 public:
  CheckedWriteGuard();
  ~CheckedWriteGuard();
  CheckedWriteGuard(const CheckedWriteGuard&) = delete;
  CheckedWriteGuard& operator=(const CheckedWriteGuard&) = delete;

 private:
  bool previous_;
};

template <typename Block>
auto checked_write_in_progress(Block&& block) {
  CheckedWriteGuard guard;
  return block();
}

bool in_checked_write();

// The command's result as the scope's record requires: a refused-only command becomes
// COMPANY_GUARD_FAILED with nothing_sent; proofs are attached; a write whose company was not
// proven the same afterwards is never a success (outcome UNCERTAIN).
CommandResult apply_to_command_result(const CommandResult& result, const CommandScope& scope);
CommandResult apply_to_command_result(const nlohmann::ordered_json& handler_answer, const CommandScope& scope);

}  // namespace tally_agent
