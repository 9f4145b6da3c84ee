/*
 * Picks a log file by a fixed key, reads one bounded window of it and answers the redacted lines
 * with the byte offsets needed for the next page. Control starts in collect, which checks the
 * numbers, finds the file, measures it once and then reads a forward page from an offset, a
 * forward page from a time found by halving, or the end of the file. The measured size bounds the
 * later reads, so text appended meanwhile waits for another request. Offsets count raw file bytes,
 * while the text limits apply to cleaned lines; the two must not be mixed.
 */
#include "tally_agent/service/support_logs.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/secret_redaction.hpp"
#include "tally_agent/service/log_tail.hpp"

namespace tally_agent::support_logs {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// One line of a window as read: its bytes (line end excluded) and how many bytes it took in
// the file, line end included, so that the next page starts exactly after it.
struct RawLine {
  std::string bytes;
  std::uint64_t consumed = 0;
  bool ended = false;  // a line feed closed it
};

// Empty input gives no lines, and a final line feed does not add an empty one. For "ab\r\ncd" the
// result is "ab" with 4 bytes consumed and ended, then "cd" with 2 bytes consumed and not ended.
std::vector<RawLine> split_raw_lines(const std::string& bytes) {
  std::vector<RawLine> lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const std::size_t end = bytes.find('\n', begin);
    const std::size_t stop = end == std::string::npos ? bytes.size() : end;
    RawLine line;
    line.bytes = bytes.substr(begin, stop - begin);
    // The carriage return leaves the text but stays in `consumed`, which is computed from the
    // positions and not from the shortened text.
    if (!line.bytes.empty() && line.bytes.back() == '\r') line.bytes.pop_back();
    line.ended = end != std::string::npos;
    line.consumed = (line.ended ? end + 1 : stop) - begin;
    begin += line.consumed;
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
  }
  return lines;
}

// What a line looks like in the answer: valid UTF-8 only, secrets redacted. The redactor
// sees the window's lines in order, so a key block logged over several lines is hidden on
// each of them.
std::string clean_line(secret_redaction::LineRedactor& redactor, std::string_view raw) {
  return redactor.line(drop_invalid_utf8(raw));
}

std::string read_bytes(std::istream& in, std::uint64_t from, std::uint64_t count) {
  // An earlier read that ran into the end leaves the fail bit set, and seekg would then do
  // nothing.
  in.clear();
  in.seekg(static_cast<std::streamoff>(from));
  std::string bytes(static_cast<std::size_t>(count), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short or failed read is cut to what really arrived, so callers see an empty string and not a
  // run of zero bytes.
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return bytes;
}

// `pos` moved past the rest of a line cut by it: unchanged at 0 or right after a line feed
// (a page boundary handed back by the previous answer), else just after the next line feed,
// or `size` when there is none.
std::uint64_t next_line_start(std::istream& in, std::uint64_t pos, std::uint64_t size) {
  if (pos == 0 || pos >= size) return std::min(pos, size);
  // The byte before `pos` tells a page boundary from a cut line; without this test, a page
  // starting exactly on a line would lose that line.
  if (read_bytes(in, pos - 1, 1) == "\n") return pos;
  constexpr std::uint64_t kStep = 8192;
  for (std::uint64_t at = pos; at < size; at += kStep) {
    const std::string chunk = read_bytes(in, at, std::min(kStep, size - at));
    if (chunk.empty()) break;
    // With "abcdefg\nhi" and `pos` 5, the chunk is "fg\nhi", the line feed is at 2 in it, and the
    // result is 5 + 2 + 1 = 8, the "h".
    if (const auto nl = chunk.find('\n'); nl != std::string::npos) return at + nl + 1;
  }
  return size;
}

// Tests the shape of the first 16 characters only: `d` stands for a digit, `?` for a blank or a T,
// and other characters for themselves. Month or hour ranges are not checked.
bool starts_with_stamp(std::string_view line) {
  // YYYY-MM-DD HH:MM or YYYY-MM-DDTHH:MM
  static constexpr std::string_view kShape = "dddd-dd-dd?dd:dd";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // isdigit is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    const unsigned char c = static_cast<unsigned char>(line[i]);
    switch (kShape[i]) {
      case 'd':
        if (!std::isdigit(c)) return false;
        break;
      case '?':
        if (c != ' ' && c != 'T') return false;
        break;
      default:
        if (c != static_cast<unsigned char>(kShape[i])) return false;
    }
  }
  return true;
}

// Applied to both the wanted time and the stamps found, so that the two notations compare as equal
// text.
std::string t_as_blank(std::string text) {
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text;
}

// The stamp of the first stamped line among the SEEK_PROBE_LINES after `pos`, cut to
// `width` characters, or nothing.
std::optional<std::string> probe(std::istream& in, std::uint64_t pos, std::uint64_t size, std::size_t width) {
  std::uint64_t at = next_line_start(in, pos, size);
  std::string pending;
  int lines_seen = 0;
  constexpr std::uint64_t kStep = 16384;
  while (lines_seen < SEEK_PROBE_LINES) {
    std::size_t nl;
    // Gathers chunks until a whole line is pending or the measured end is reached, since a line
    // may span several chunks.
    while ((nl = pending.find('\n')) == std::string::npos && at < size) {
      const std::string chunk = read_bytes(in, at, std::min(kStep, size - at));
      if (chunk.empty()) {
        at = size;
        break;
      }
      at += chunk.size();
      pending += chunk;
    }
    if (pending.empty()) return std::nullopt;
    const std::string line = nl == std::string::npos ? pending : pending.substr(0, nl);
    pending = nl == std::string::npos ? std::string() : pending.substr(nl + 1);
    ++lines_seen;
    // Cutting to the target's width lets a coarse time work: for "2024-05-01", a line stamped
    // "2024-05-01 08:00:00" compares as equal and not as later.
    if (starts_with_stamp(line)) return t_as_blank(line.substr(0, std::min(width, line.size())));
    // This was the unended last line, so nothing follows it to probe.
    if (nl == std::string::npos) return std::nullopt;
  }
  return std::nullopt;
}

// Numeric text is accepted as well as numbers. A float passes only when it equals its whole part,
// so 400.5 gives nothing, as do booleans, arrays and objects.
std::optional<std::int64_t> whole_number(const ordered_json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    const auto whole = whole_part(d);
    if (whole && static_cast<double>(*whole) == d) return whole;
    return std::nullopt;
  }
  if (value.is_string()) return parse_whole_number(value.get<std::string>());
  return std::nullopt;
}

// The value under `key` as a whole number; nothing when absent or null.
std::optional<std::int64_t> whole_field(const ordered_json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  auto value = whole_number(*it);
  // A value that is present but unusable is an error and not a default, so the sender learns of
  // it.
  if (!value) throw std::invalid_argument(std::string(key) + " must be a whole number");
  return value;
}

// A wrong type reads as empty text here, unlike in whole_field; a numeric `file` therefore ends up
// as the connector log.
std::string text_field(const ordered_json& payload, const char* key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset; otherwise the candidate built from it would be relative to
  // the working directory.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// The existing candidates as real absolute paths, each once.
std::vector<fs::path> existing_real_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const auto& path : paths) {
    std::error_code ec;
    // Resolving links makes two candidates that lead to one file compare equal. A missing path
    // sets `ec` and is passed over without a throw.
    const fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(real, ec)) continue;
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The last `max_chars` characters of a UTF-8 text.
std::string utf8_suffix(const std::string& text, std::size_t max_chars) {
  const std::size_t total = utf8_char_count(text);
  if (total <= max_chars) return text;
  std::size_t skip = total - max_chars;
  std::size_t i = 0;
  while (i < text.size() && skip > 0) {
    // Steps over one lead byte, and the loop below over its continuation bytes, so the cut never
    // splits a character. For "aéb" and one character, two are skipped and "b" remains.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return text.substr(i);
}

// `start` and `next` are offsets in the file. `lines` holds cleaned text and `tail` the same text
// joined, which backward_window may shorten further.
struct Window {
  std::uint64_t start = 0;
  std::uint64_t next = 0;
  std::vector<std::string> lines;
  std::string tail;
};

Window forward_window(std::istream& in, std::uint64_t size, std::uint64_t from, int max_lines) {
  Window w;
  // An offset beyond the end is brought back to `size`, which gives an empty page that reports the
  // end.
  w.start = next_line_start(in, std::min(from, size), size);
  const std::uint64_t count = std::min(READ_WINDOW_BYTES, size - w.start);
  std::vector<RawLine> raw = split_raw_lines(read_bytes(in, w.start, count));
  // A line cut by the read window waits for the next page, unless it is all there is.
  if (w.start + count < size && raw.size() > 1 && !raw.back().ended) raw.pop_back();
  std::size_t budget = 0;
  w.next = w.start;
  secret_redaction::LineRedactor redactor;
  for (const RawLine& line : raw) {
    if (static_cast<int>(w.lines.size()) >= max_lines) break;
    std::string clean = clean_line(redactor, line.bytes);
    const std::size_t cost = clean.size() + 1;
    // The first line is taken whatever its length, so a page with text moves forward. After it,
    // costs of 40,000 and 30,000 exceed the budget of 60,000, so the second line waits for the
    // next page.
    if (!w.lines.empty() && budget + cost > TEXT_BUDGET) break;
    budget += cost;
    // Advances by raw bytes and only for accepted lines; the cleaned length would point to the
    // wrong place.
    w.next += line.consumed;
    w.lines.push_back(std::move(clean));
  }
  w.next = std::min(w.next, size);
  w.tail = join_lines(w.lines);
  return w;
}

Window backward_window(std::istream& in, std::uint64_t size, int max_lines) {
  Window w;
  const std::uint64_t from = size > READ_WINDOW_BYTES ? size - READ_WINDOW_BYTES : 0;
  w.start = next_line_start(in, from, size);
  const std::vector<RawLine> raw = split_raw_lines(read_bytes(in, w.start, size - w.start));
  // With 1000 lines read and 400 wanted, `first` is 600, so indexes 600 to 999 are sent.
  const std::size_t first = raw.size() > static_cast<std::size_t>(max_lines) ? raw.size() - max_lines : 0;
  // Every line of the window passes the redactor, so a key block begun before the lines sent
  // is still known as one.
  secret_redaction::LineRedactor redactor;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string clean = clean_line(redactor, raw[i].bytes);
    if (i >= first) w.lines.push_back(std::move(clean));
  }
  // Cuts from the front, so the newest text survives. The line count in the answer is taken from
  // `lines` and is not reduced by this cut.
  w.tail = utf8_suffix(join_lines(w.lines), TEXT_BUDGET);
  // Handing back the end lets a caller follow the log by sending this value as the next offset.
  w.next = size;
  return w;
}

}  // namespace

LogLocations LogLocations::from_environment(const fs::path& data_dir) {
  return LogLocations{data_dir, env_path("LOCALAPPDATA"), env_path("APPDATA")};
}

// The result is one of four known words, so request text never becomes part of a path: " Boot "
// gives "boot", while "../x" gives "connector".
std::string choice_key(std::string_view file) {
  const std::string key = ascii_lower(trim_view(file));
  for (const char* known : {"connector", "supervisor", "boot", "run"}) {
    if (key == known) return key;
  }
  return "connector";
}

// Expects a key as choice_key returns it; the comparison is exact and anything else means the
// connector log.
std::string file_for_choice(std::string_view key) {
  if (key == "supervisor") return std::string(SUPERVISOR_LOG_FILE);
  if (key == "boot") return std::string(BOOT_TRACE_FILE);
  if (key == "run") return std::string(RUN_LOG_FILE);
  return std::string(LOG_FILE);
}

std::vector<fs::path> candidates(const LogLocations& where, std::string_view file_name) {
  // On this platform the log folder is the data directory; the machine-wide program-data
  // folder of the other platform has no counterpart here.
  std::vector<fs::path> out{where.data_dir / std::string(file_name)};
  for (const auto& base : {where.local_app_data, where.app_data}) {
    if (base) out.push_back(*base / std::string(APP_FOLDER) / std::string(file_name));
  }
  return out;
}

int requested_lines(const ordered_json& payload) {
  const auto value = whole_field(payload, "lines");
  if (!value || *value == 0) return DEFAULT_LINES;
  // Clamped while still 64 bits wide, so narrowing to int cannot wrap. A request for 9000 gives
  // 5000, and -5 gives 1.
  return static_cast<int>(std::clamp<std::int64_t>(*value, MIN_LINES, MAX_LINES));
}

// Relies on stamps rising through the file, and on text order matching time order once both sides
// use the same notation. Each probe moves one end of the range to its middle. A file of 1,048,576
// bytes needs four halvings to get down to 65,536, and one no larger than that is not probed at
// all.
std::uint64_t seek_since(std::istream& in, std::uint64_t size, std::string_view since) {
  const std::string target = t_as_blank(trim_text(since));
  std::uint64_t low = 0;
  std::uint64_t high = size;
  for (int i = 0; i < SEEK_MAX_HALVINGS && high - low > SEEK_STOP_RANGE_BYTES; ++i) {
    const std::uint64_t middle = low + (high - low) / 2;
    const auto stamp = probe(in, middle, size, target.size());
    if (!stamp || *stamp < target) {
      low = middle;
    } else {
      high = middle;
    }
  }
  // The lower end is returned, so a page can open with some lines older than `since`. It may also
  // fall inside a line, which forward_window corrects.
  return low;
}

CommandResult collect(const ordered_json& payload, const LogLocations& where) {
  // Both numbers are read before the try, so a bad one throws to the caller and is not answered as
  // LOG_COLLECT_FAILED.
  const int max_lines = requested_lines(payload);
  const std::optional<std::int64_t> offset = whole_field(payload, "offset_bytes");
  const std::string key = choice_key(text_field(payload, "file"));
  const std::string file_name = file_for_choice(key);
  const std::string since = text_field(payload, "since");
  CommandResult result;
  result.set("success", true).set("action", "COLLECT_LOGS");
  try {
    const auto found = existing_real_paths(candidates(where, file_name));
    const auto newest = newest_existing_file(found);
    // A log that does not exist yet is a successful answer with 0 lines and no `window`, not a
    // failure.
    if (!newest) {
      return result.set("lines", 0)
          .set("log_file", key)
          .set("log_tail", "")
          .set("message", "No " + file_name + " found in known locations.");
    }
    // Binary mode keeps stream positions equal to byte offsets, on which paging depends.
    std::ifstream in(*newest, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + newest->string());
    in.seekg(0, std::ios::end);
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, in.tellg()));
    Window w;
    // An offset wins over `since`. An offset of 0 is still an offset and reads from the beginning,
    // and a negative one is treated as 0.
    if (offset) {
      w = forward_window(in, size, static_cast<std::uint64_t>(std::max<std::int64_t>(0, *offset)), max_lines);
    } else if (!trim_view(since).empty()) {
      w = forward_window(in, size, seek_since(in, size, since), max_lines);
    } else {
      w = backward_window(in, size, max_lines);
    }
    return result.set("lines", w.lines.size())
        .set("log_file", key)
        .set("log_path", newest->string())
        .set("log_size_bytes", size)
        .set("log_tail", w.tail)
        .set("window", {{"offset_bytes", w.start}, {"next_offset_bytes", w.next}, {"eof", w.next >= size}});
  } catch (const std::exception& error) {
    return CommandResult::failure("LOG_COLLECT_FAILED", error.what());
  }
}

}  // namespace tally_agent::support_logs
