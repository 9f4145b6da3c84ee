// Literal redaction of the process's live secrets, in event records and in log lines. The
// credential patterns cannot know every form a token takes; the values themselves can.
#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/event_log.hpp"

namespace tally_agent::event_log {
namespace {

// Far more than the few secrets a process holds, even across many changes.
constexpr std::size_t kMaxRegistered = 256;

struct Registry {
  std::shared_mutex mu;
  std::deque<std::string> values;  // longest first, so a value inside another never splits it
};

Registry& registry() {
  static Registry r;
  return r;
}

// Adds one value; true when it was new.
bool add_value(std::string_view value) {
  if (value.size() < kMinRegisteredSecret) return false;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (std::find(r.values.begin(), r.values.end(), value) != r.values.end()) return false;
  if (r.values.size() >= kMaxRegistered) {
    // The shortest (last) goes: still redacted by any longer value that contains it.
    r.values.pop_back();
  }
  auto at = std::find_if(r.values.begin(), r.values.end(),
                         [&](const std::string& v) { return v.size() < value.size(); });
  r.values.insert(at, std::string(value));
  return true;
}

class RedactingHandler : public log::Handler {
 public:
  explicit RedactingHandler(std::shared_ptr<log::Handler> inner) : inner_(std::move(inner)) {
    level = inner_->level;
  }
  void emit(const log::Record& record) override {
    log::Record clean = record;
    clean.message = redact_registered(record.message);
    if (clean.fields.is_object()) {
      for (auto& value : clean.fields) {
        if (value.is_string()) value = redact_registered(value.get<std::string>());
      }
    }
    inner_->emit(clean);
  }
  std::filesystem::path file_path() const override { return inner_->file_path(); }

 private:
  std::shared_ptr<log::Handler> inner_;
};

std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void register_secret(std::string_view value) {
  add_value(value);
  add_value(trim_view(value));
  // Even for a value already known: a handler added since then must be wrapped too.
  if (trim_view(value).size() >= kMinRegisteredSecret) install_log_redaction();
}

std::string redact_registered(std::string_view text, std::string_view marker) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  if (r.values.empty()) return std::string(text);
  std::string out(text);
  for (const std::string& value : r.values) {
    std::size_t at = out.find(value);
    while (at != std::string::npos) {
      out.replace(at, value.size(), marker);
      at = out.find(value, at + marker.size());
    }
  }
  return out;
}

bool holds_registered(std::string_view text) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  return std::any_of(r.values.begin(), r.values.end(),
                     [&](const std::string& value) { return text.find(value) != std::string_view::npos; });
}

std::shared_ptr<log::Handler> redacting_handler(std::shared_ptr<log::Handler> inner) {
  return std::make_shared<RedactingHandler>(std::move(inner));
}

void install_log_redaction() {
  std::lock_guard lock(install_mutex());
  for (const auto& handler : log::handlers()) {
    if (!handler || dynamic_cast<RedactingHandler*>(handler.get()) != nullptr ||
        dynamic_cast<log::CaptureHandler*>(handler.get()) != nullptr) {
      continue;
    }
    // Taken off before its wrapper goes on: a line logged in between is lost to this
    // handler rather than written twice, once in clear.
    log::remove_handler(handler);
    log::add_handler(redacting_handler(handler));
  }
}

}  // namespace tally_agent::event_log
