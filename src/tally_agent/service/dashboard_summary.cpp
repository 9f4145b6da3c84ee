/*
 * Keeps one company's record counts in memory, fetched over HTTP from the cloud API, so that
 * readers get an answer without waiting for the network. A caller picks a period with
 * summary_period, asks summary_incomplete whether the held summary will do, and starts a
 * background job through trigger_refresh. The job replaces the summary only when the answer holds
 * usable counts, so an unsuccessful attempt leaves the earlier one readable. Job and readers share
 * one State, whose summary, company and refresh time are touched under its mutex.
 */
#include "tally_agent/service/dashboard_summary.hpp"

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/sync/json_truth.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// The contains test must come first: operator[] on a const JSON object requires the key to exist.
// An end that is null or an empty string counts as absent.
bool has_end(const ordered_json& period, const char* key) {
  return period.is_object() && period.contains(key) && json_truthy(period[key]);
}

bool has_from_or_to(const ordered_json& period) { return has_end(period, "from") || has_end(period, "to"); }

// A count as a whole number: numbers truncated, numeric texts read, anything else 0.
std::int64_t count_of(const ordered_json& value) {
  // Unsigned is tested before integer because is_number_integer is true for unsigned values too,
  // and reading one above the int64 range directly would wrap to a negative count.
  if (value.is_number_unsigned()) return whole_part(value.get<double>()).value_or(0);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return whole_part(value.get<double>()).value_or(0);
  if (value.is_string()) return parse_whole_number(value.get<std::string>()).value_or(0);
  return 0;
}

// Answers null for a non-object as well as for a missing key, so lookups can be chained on
// unchecked server data.
ordered_json member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? ordered_json(nullptr) : *it;
}

ordered_json end_or_null(const ordered_json& period, const char* key) {
  return has_end(period, key) ? period[key] : ordered_json(nullptr);
}

// "2026-01-05T10:11:12.123456Z".
std::string captured_at(double now) {
  std::string text = time_format::utc_micros(now);
  const auto offset = text.rfind("+00:00");
  if (offset != std::string::npos) text.replace(offset, 6, "Z");
  return text;
}

}  // namespace

DashboardSummaryCache::DashboardSummaryCache(DashboardSummaryOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

// One end is enough for a period to be chosen, and the status's own period goes before the one in
// its caps. With neither, the answer is an empty object, not null.
ordered_json DashboardSummaryCache::summary_period(const TallyStatusRecord& status) {
  if (status.period && has_from_or_to(*status.period)) return *status.period;
  const ordered_json caps_period = member(status.caps, "period");
  if (has_from_or_to(caps_period)) return caps_period;
  return ordered_json::object();
}

// Asks only whether both ends and a voucher total are present; the cached dates are not compared
// with the given ones. A period with just one end, such as a "from" alone, is never reported
// incomplete, although summary_period accepts it.
bool DashboardSummaryCache::summary_incomplete(const ordered_json& period) const {
  if (!has_end(period, "from") || !has_end(period, "to")) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  const ordered_json& summary = state_->summary;
  if (!summary.is_object() || summary.empty()) return true;
  const ordered_json cached = member(summary, "period");
  if (!has_end(cached, "from") || !has_end(cached, "to")) return true;
  return !summary.contains("total_vouchers");
}

bool DashboardSummaryCache::trigger_refresh(const std::string& company, const ordered_json& period) {
  const std::string name = trim_text(company);
  if (name.empty()) return false;
  const ordered_json period_copy = period;
  std::shared_ptr<State> state = state_;
  return worker_.trigger(
      [] {},
      [&] {
        // This step captures by reference, while the job below takes copies and its own share of
        // the state, since it can outlive this call.
        logger().info("DashboardSummary: Queue refresh company='%s' period_from=%s period_to=%s", name,
                      member(period_copy, "from"), member(period_copy, "to"));
        std::lock_guard<std::mutex> lock(state->mu);
        // Stamped when the refresh is queued, not only when it succeeds, so a failed attempt also
        // moves last_refresh_time forward.
        state->refreshed_at = state->options.clocks.wall->now();
        return true;
      },
      [state, name, period_copy] { refresh(*state, name, period_copy); });
}

void DashboardSummaryCache::refresh(State& state, const std::string& company, const ordered_json& period) {
  // The inner try turns request and parsing errors into a debug line and falls through to the
  // "will retry" message. The outer one catches what the URL and token callbacks throw. No retry
  // happens here; another trigger is needed.
  try {
    logger().info("DashboardSummary: Starting live summary for '%s'", company);
    std::string base = state.options.cloud_url ? state.options.cloud_url() : std::string();
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::optional<std::string> token =
        state.options.bearer_token ? state.options.bearer_token() : std::optional<std::string>{};
    if (!base.empty() && token && !token->empty()) {
      try {
        HttpRequest request;
        request.method = "GET";
        // Only the company goes into the request. The period is merely copied into the stored
        // summary.
        request.url = base + "/api/agent/company-counts?company_name=" + url_query_escape(company);
        request.headers = {{"Authorization", "Bearer " + *token}};
        request.timeout_s = state.options.timeout_s;
        const HttpResponse answer = state.http.send(request);
        if (!answer.answered()) throw std::runtime_error(answer.error);
        if (answer.status < 400) {
          std::string parse_error;
          const std::optional<ordered_json> parsed = parse_ordered_json(answer.body, &parse_error);
          if (!parsed) throw std::runtime_error("the answer is not JSON (" + parse_error + ")");
          if (!parsed->is_object()) throw std::runtime_error("the answer is not a JSON object");
          const ordered_json& doc = *parsed;
          const ordered_json counts_key = member(doc, "counts");
          const ordered_json sync_counts = member(doc, "sync_counts");
          // Counts may be nested under "counts" or "sync_counts", or lie at the top level; an
          // empty object is passed over like a missing one.
          const ordered_json counts = counts_key.is_object() && !counts_key.empty()     ? counts_key
                                      : sync_counts.is_object() && !sync_counts.empty() ? sync_counts
                                                                                        : doc;
          // A zero under the first spelling falls through to the second: stockItems 0 with
          // stock_items 40 gives 40.
          const ordered_json stock_items =
              json_truthy(member(counts, "stockItems")) ? member(counts, "stockItems") : member(counts, "stock_items");
          ordered_json accounts = {{"groups", count_of(member(counts, "groups"))},
                                   {"ledgers", count_of(member(counts, "ledgers"))},
                                   {"stock_groups", count_of(member(counts, "stock_groups"))},
                                   {"stock_items", count_of(stock_items)},
                                   {"godowns", count_of(member(counts, "godowns"))},
                                   {"voucher_types", count_of(member(counts, "voucher_types"))},
                                   {"units", count_of(member(counts, "units"))},
                                   {"currencies", count_of(member(counts, "currencies"))}};
          // Vouchers do not take part in this test: an answer with 12 vouchers but zero for each
          // account count is not stored.
          bool any = false;
          for (const auto& [key, value] : accounts.items()) any = any || value.get<std::int64_t>() != 0;
          if (any) {
            const double now = state.options.clocks.wall->now();
            // The list is read from the top level, whereas the count of the same name comes from
            // the chosen counts object. If that is the document itself and the key holds an array,
            // the count becomes 0.
            const ordered_json types = member(doc, "voucher_types");
            ordered_json summary = {{"company_name", company},
                                    {"period", {{"from", end_or_null(period, "from")}, {"to", end_or_null(period, "to")}}},
                                    {"total_vouchers", count_of(member(counts, "vouchers"))},
                                    {"voucher_types", types.is_array() ? types : ordered_json::array()},
                                    {"accounts", accounts},
                                    {"captured_at", captured_at(now)}};
            {
              // Locked only for the swap, after the network call, so readers never wait on the
              // request and never see a summary paired with another company's name.
              std::lock_guard<std::mutex> lock(state.mu);
              state.summary = summary;
              state.company = company;
              state.refreshed_at = now;
            }
            logger().info("DashboardSummary: Refreshed company='%s' ledgers=%s vouchers=%s", company,
                          accounts["ledgers"], summary["total_vouchers"]);
            return;
          }
        }
      } catch (const std::exception& error) {
        logger().debug("DashboardSummary: API count fetch failed: %s", error.what());
      }
    }
    logger().info("DashboardSummary: No counts available yet for '%s' — will retry", company);
  } catch (...) {
    logger().warning("DashboardSummary: refresh failed company='%s' err=%s", company,
                     exception_text(std::current_exception()));
  }
}

std::optional<ordered_json> DashboardSummaryCache::snapshot(const std::optional<std::string>& company) const {
  const std::string asked = company ? trim_text(*company) : std::string();
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->summary.is_object() || state_->summary.empty()) return std::nullopt;
  // A null or blank name matches whatever is held. Otherwise the trimmed name must equal the
  // stored one exactly, including case.
  if (!asked.empty() && !state_->company.empty() && asked != state_->company) return std::nullopt;
  return state_->summary;
}

double DashboardSummaryCache::last_refresh_time() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refreshed_at;
}

}  // namespace tally_agent
