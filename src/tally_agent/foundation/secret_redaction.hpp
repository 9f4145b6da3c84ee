// The one redaction and the one secret scan for every text that leaves the PC or is kept as a
// record: the diagnostic bundle, the log windows the cloud asks for, the heartbeat's log tail
// and the event log. The redaction hides the values the process holds (agent token, firm
// token, keys, as registered with the event log) wherever they stand, private key blocks,
// credentials inside URLs, Bearer tokens, and the value of every key that names a secret
// (with prefixes such as agent_ or db_, JSON-quoted or not, its quoted value whole, scheme
// credentials after an authorization key, cookies, URL-encoded forms); ordinary text stays as
// it was. The scan finds what the redaction would hide and is still there. Both are linear in
// the size of the text. Pure apart from reading the registered values; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally_agent::secret_redaction {

// What a hidden value becomes unless the caller's record has its own word for it.
inline constexpr std::string_view MARKER = "<redacted>";

// Redacts one line at a time, carrying a private key block that a line leaves open into the
// lines after it (a log shows such a key over many lines). One object per text read in order.
class LineRedactor {
 public:
  explicit LineRedactor(std::string_view marker = MARKER);
  // The line (without its line feed) with every secret replaced by the marker.
  std::string line(std::string_view text);

 private:
  std::string marker_;
  bool in_private_key_ = false;
};

// The text redacted line by line; its line feeds stay where they were.
std::string redact(std::string_view text, std::string_view marker = MARKER);

struct Finding {
  // bearer_token, conn_creds, secret_value, auth_credentials, cookie, private_key,
  // agent_token, live_secret
  std::string type;
  // The first 24 characters of what was found (a registered value is never repeated here).
  std::string sample;
};
// Every secret still in the text, by type in the order above, each type in text order. A
// value of a secret key counts from eight characters on; one already replaced by a marker
// ("<redacted>" or one starting "***") never counts.
std::vector<Finding> scan(std::string_view text);

}  // namespace tally_agent::secret_redaction
