// What every fuzz target shares: the input cut into a few parts, an independent strict UTF-8
// check to judge outputs by, a failed property that stops the run with its reason, and a
// scratch folder of the process for targets that read files. One input per call; the scratch
// folder belongs to the process and is not for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace fuzz {

// Takes parts off the front of the input; what is left is the rest.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}
  // One byte (0 when the input is used up).
  std::uint8_t byte();
  // Up to the next "\n" (not included), or everything left.
  std::string_view line();
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_strict_utf8(std::string_view text);

// Whether `text` is XML by the letter, parsed into `doc` with pugixml's `options`: UTF-8 with
// only the characters XML allows, one root element and nothing but markup around it. pugixml
// alone is lenient (it stops at a NUL byte and takes text after the root), so a property that
// compares with "what an XML parser sees" holds only on such text.
bool load_strict_xml(std::string_view text, pugi::xml_document& doc, unsigned options = pugi::parse_full);

// The shape of the readers' inputs: the first line is the company asked for, the rest Tally's
// answer; `utf8` when both are strict UTF-8 (only then must a record render as JSON).
struct CompanyAnswer {
  std::string company;
  std::string_view answer;
  bool utf8 = false;
};
CompanyAnswer company_answer(const std::uint8_t* data, std::size_t size);

// Prints what failed and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void fail(std::string_view property, std::string_view detail = {});
inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) fail(property, detail);
}

// Fails with `property` when a record read from UTF-8 (`utf8`) does not render as JSON.
void check_renders(const nlohmann::ordered_json& record, bool utf8, std::string_view property);

// A folder of this process under the system's temporary folder, made on first use and
// removed at exit.
const std::filesystem::path& scratch_dir();
// The folder `name` of the scratch folder, emptied (or made) for the input about to run.
std::filesystem::path fresh_scratch(std::string_view name);

// Drops every log record below CRITICAL, so a run spends its time in the code under test.
void quiet_logs();

}  // namespace fuzz
