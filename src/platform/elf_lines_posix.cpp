/*
 * Finds the source file and line of code addresses by running the line programs in .debug_line.
 * lookup first runs the units its index names for the addresses, then scans on from where the last
 * scan stopped, adding each new unit to the index until every address is answered or the table
 * ends. For each unit, run_unit loads the bytes, read_header parses the tables and run_program
 * turns rows into address ranges. Names stay views into the unit's buffer or the string section
 * until path_of copies them, so both must live until the program has run.
 */
#include "platform/elf_lines_posix.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string_view>

namespace tally_agent::platform::elf {
namespace {

// The DWARF numbers this reader understands (DWARF 5, section 7).
constexpr std::uint8_t kLnsCopy = 1, kLnsAdvancePc = 2, kLnsAdvanceLine = 3, kLnsSetFile = 4,
                       kLnsConstAddPc = 8, kLnsFixedAdvancePc = 9;
constexpr std::uint8_t kLneEndSequence = 1, kLneSetAddress = 2, kLneDefineFile = 3;
constexpr std::uint64_t kLnctPath = 1, kLnctDirectoryIndex = 2;
constexpr std::uint64_t kFormBlock = 0x09, kFormBlock1 = 0x0a, kFormData1 = 0x0b, kFormData2 = 0x05,
                        kFormData4 = 0x06, kFormData8 = 0x07, kFormData16 = 0x1e, kFormSdata = 0x0d,
                        kFormUdata = 0x0f, kFormString = 0x08, kFormStrp = 0x0e, kFormLineStrp = 0x1f,
                        kFormStrpSup = 0x1d, kFormStrx = 0x1a, kFormStrx1 = 0x25, kFormStrx2 = 0x26,
                        kFormStrx3 = 0x27, kFormStrx4 = 0x28;

// The largest unit read; a larger one is passed over.
constexpr std::uint64_t kMaxUnit = 64ull << 20;
// With a larger string section the lookup still gives line numbers, but names kept there come out
// empty.
constexpr std::size_t kMaxLineStrings = 16u << 20;

// Bounds-checked reading of one unit's bytes; any read past the end fails the cursor for good.
class Cursor {
 public:
  Cursor(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ >= size_; }
  std::size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  std::size_t pos() const { return pos_; }

  std::uint64_t fixed(std::size_t n) {
    if (!take(n)) return 0;
    std::uint64_t value = 0;
    // Builds the value from its highest byte down: the bytes 34 12 give 0x1234. take has already
    // moved `pos_`, so the field starts at `pos_ - n`. Of a field wider than 8 bytes the low 8 are
    // kept.
    for (std::size_t i = std::min<std::size_t>(n, 8); i > 0; --i) value = (value << 8) | data_[pos_ - n + i - 1];
    return value;
  }
  std::uint8_t u8() {
    if (!ok_ || pos_ >= size_) {
      ok_ = false;
      return 0;
    }
    return data_[pos_++];
  }
  // Seven bits a byte, lowest first, with the top bit set while more follow: ac 02 is 0x2c + (2 <<
  // 7) = 300. Bits beyond 64 are dropped, yet their bytes are still consumed, so the next field is
  // read from the right place.
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t b = u8();
      if (!ok_) return 0;
      if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return value;
    }
  }
  std::int64_t sleb() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t b = 0;
    do {
      b = u8();
      if (!ok_) return 0;
      if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
    } while ((b & 0x80) != 0);
    // Bit 0x40 of the last byte is the sign and is spread over the bits not read: the single byte
    // 7e gives 126, and with the upper bits set that is -2.
    if (shift < 64 && (b & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }
  // The view leaves out the closing zero byte, but the cursor moves past it. It points into the
  // unit's buffer and is good only as long as that is.
  std::string_view text() {
    if (!ok_) return {};
    const void* end = std::memchr(data_ + pos_, '\0', size_ - pos_);
    if (end == nullptr) {
      ok_ = false;
      return {};
    }
    const std::size_t n = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - (data_ + pos_));
    std::string_view s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n + 1;
    return s;
  }
  // Compared in 64 bits before the cast, so a huge length cannot be cut down to a small one.
  bool skip(std::uint64_t n) { return n <= size_ && take(static_cast<std::size_t>(n)); }
  // The next `n` bytes as a cursor of their own.
  Cursor part(std::uint64_t n) {
    if (!skip(n)) return Cursor(nullptr, 0).failed();
    return Cursor(data_ + pos_ - n, static_cast<std::size_t>(n));
  }
  Cursor& failed() {
    ok_ = false;
    return *this;
  }

 private:
  bool take(std::size_t n) {
    // `pos_` never exceeds `size_`, so the subtraction cannot wrap, whereas `pos_ + n` could.
    if (!ok_ || n > size_ - pos_) return ok_ = false;
    pos_ += n;
    return true;
  }
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct FileEntry {
  std::string_view path;
  std::uint64_t dir = 0;
};

struct Header {
  int version = 0;
  int offset_size = 4;
  std::uint8_t min_inst = 1;
  std::int8_t line_base = 0;
  std::uint8_t line_range = 1;
  std::uint8_t opcode_base = 1;
  // Operand counts of the standard opcodes; opcode `op` stands at `op - 1`.
  std::vector<std::uint8_t> opcode_lengths;
  // Indexed as the line program's file and directory registers are: DWARF 5 from 0; before it
  // from 1, with an unnamed entry 0 (the compilation directory, which the table does not hold).
  std::vector<std::string_view> dirs;
  std::vector<FileEntry> files;
};

std::string_view line_string(std::uint64_t offset, const std::optional<std::string>& strings) {
  if (!strings || offset >= strings->size()) return {};
  return std::string_view(strings->c_str() + offset);
}

// One DWARF 5 directory or file table; false when a form is not one this reader can size.
bool read_entries(Cursor& c, const Header& h, const std::optional<std::string>& strings,
                  std::vector<FileEntry>& out) {
  // The table first describes its own columns as pairs of content and form, then gives the rows.
  // Each column has to be consumed by its form's size even when its content is of no interest, or
  // the following ones would be misread.
  const std::uint8_t format_count = c.u8();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> formats;
  for (std::uint8_t i = 0; i < format_count && c.ok(); ++i) {
    // Read in a statement of its own, since the order in which a call's arguments are evaluated is
    // not fixed.
    const std::uint64_t content = c.uleb();
    formats.emplace_back(content, c.uleb());
  }
  const std::uint64_t count = c.uleb();
  for (std::uint64_t i = 0; i < count && c.ok(); ++i) {
    FileEntry entry;
    for (const auto& [content, form] : formats) {
      std::string_view text;
      std::uint64_t number = 0;
      switch (form) {
        case kFormString: text = c.text(); break;
        case kFormLineStrp: text = line_string(c.fixed(static_cast<std::size_t>(h.offset_size)), strings); break;
        case kFormStrp:
        case kFormStrpSup: c.fixed(static_cast<std::size_t>(h.offset_size)); break;  // names kept elsewhere
        case kFormStrx:
        case kFormUdata: number = c.uleb(); break;
        case kFormSdata: c.sleb(); break;
        case kFormData1:
        case kFormStrx1: number = c.fixed(1); break;
        case kFormData2:
        case kFormStrx2: number = c.fixed(2); break;
        case kFormStrx3: c.fixed(3); break;
        case kFormData4:
        case kFormStrx4: number = c.fixed(4); break;
        case kFormData8: number = c.fixed(8); break;
        case kFormData16: c.skip(16); break;
        case kFormBlock: c.skip(c.uleb()); break;
        case kFormBlock1: c.skip(c.u8()); break;
        default: return false;
      }
      // A path in a form whose text is not fetched stays empty, and path_of then answers with no
      // name.
      if (content == kLnctPath) entry.path = text;
      if (content == kLnctDirectoryIndex) entry.dir = number;
    }
    out.push_back(entry);
  }
  return c.ok();
}

bool read_header(Cursor& c, int offset_size, const std::optional<std::string>& strings, Header& h,
                 std::size_t& program_start) {
  h.offset_size = offset_size;
  h.version = static_cast<int>(c.fixed(2));
  // These versions share the opcodes handled here; their headers differ in the places marked
  // below.
  if (h.version < 2 || h.version > 5) return false;
  if (h.version >= 5) {
    c.u8();  // address size: the set_address operand's own length says it
    c.u8();  // segment selector size
  }
  const std::uint64_t header_length = c.fixed(static_cast<std::size_t>(offset_size));
  // The length counts from just behind its own field. In a version 4 unit with 4-byte offsets that
  // is position 6, so a length of 50 puts the program at 56. The cap keeps the sum from wrapping;
  // the caller checks it against the unit's size.
  program_start = c.pos() + static_cast<std::size_t>(std::min<std::uint64_t>(header_length, kMaxUnit));
  h.min_inst = c.u8();
  if (h.version >= 4) c.u8();  // operations per instruction: 1 on every machine this runs on
  c.u8();                      // default is_stmt
  h.line_base = static_cast<std::int8_t>(c.u8());
  h.line_range = c.u8();
  h.opcode_base = c.u8();
  // `line_range` is a divisor in run_program, and `opcode_base - 1` is the number of entries read
  // next, so neither may be 0.
  if (!c.ok() || h.line_range == 0 || h.opcode_base == 0) return false;
  for (int i = 1; i < h.opcode_base; ++i) h.opcode_lengths.push_back(c.u8());
  if (h.version >= 5) {
    std::vector<FileEntry> dirs;
    if (!read_entries(c, h, strings, dirs) || !read_entries(c, h, strings, h.files)) return false;
    for (const FileEntry& d : dirs) h.dirs.push_back(d.path);
    return c.ok();
  }
  h.dirs.emplace_back();
  // Before version 5 both tables end with an empty string instead of stating a count.
  for (std::string_view d = c.text(); c.ok() && !d.empty(); d = c.text()) h.dirs.push_back(d);
  h.files.emplace_back();
  for (std::string_view f = c.text(); c.ok() && !f.empty(); f = c.text()) {
    FileEntry entry{f, c.uleb()};
    c.uleb();  // modification time
    c.uleb();  // length
    h.files.push_back(entry);
  }
  return c.ok();
}

// Joins a file name with its directory, and a relative directory with entry 0. With "/work/build"
// as entry 0, directory "../src" and file "x.cpp" give "/work/src/x.cpp". Before version 5 entry 0
// is empty, so the path stays relative.
std::string path_of(const Header& h, std::uint64_t file) {
  if (file >= h.files.size()) return {};
  const FileEntry& f = h.files[file];
  if (f.path.empty() || f.path.front() == '/') return std::string(f.path);
  std::string dir = f.dir < h.dirs.size() ? std::string(h.dirs[f.dir]) : std::string();
  if (!dir.empty() && dir.front() != '/' && f.dir != 0 && !h.dirs.empty() && !h.dirs[0].empty()) {
    dir = std::string(h.dirs[0]) + "/" + dir;
  }
  const std::string path = dir.empty() ? std::string(f.path) : dir + "/" + std::string(f.path);
  return std::filesystem::path(path).lexically_normal().string();  // "build/../src/x.cpp" as "src/x.cpp"
}

// Addresses still looked for, sorted, with the answer of each.
struct Targets {
  // `addresses`, `found` and `done` run in parallel. `left` counts the entries not yet done and
  // lets the loops stop early.
  std::vector<std::uint64_t> addresses;
  std::vector<SourceLine> found;
  std::vector<bool> done;
  std::size_t left = 0;
};

// Runs one unit's line program and gives every row's address range [from, to) to the targets in
// it. With `sequences`, runs the whole program and adds each live sequence's range there.
void run_program(Cursor c, Header& h, Targets& t, std::vector<std::pair<std::uint64_t, std::uint64_t>>* sequences) {
  // The program is a small state machine over address, file and line. A row states only where its
  // range begins, so the previous row is kept until the next one, or the sequence's end, shows
  // where it stops.
  std::uint64_t address = 0, sequence_start = 0, file = 1, prev_address = 0, prev_file = 0;
  std::int64_t line = 1, prev_line = 0;
  bool have_prev = false;
  bool sequence_begun = false;
  const auto give = [&](std::uint64_t to) {
    // A sequence at address 0 is code the linker discarded; it holds no live address.
    if (!have_prev || prev_address >= to || sequence_start == 0) return;
    // Most rows lie outside the targets, so this cheap test comes before the search. The list
    // cannot be empty here, as `left` is not 0.
    if (t.left == 0 || to <= t.addresses.front() || prev_address > t.addresses.back()) return;
    auto it = std::lower_bound(t.addresses.begin(), t.addresses.end(), prev_address);
    for (; it != t.addresses.end() && *it < to; ++it) {
      const auto i = static_cast<std::size_t>(it - t.addresses.begin());
      // The first row found for an address keeps it; without this test `left` would be counted
      // down twice.
      if (t.done[i]) continue;
      t.found[i] = SourceLine{path_of(h, prev_file), static_cast<int>(std::clamp<std::int64_t>(prev_line, 0, 1 << 30))};
      t.done[i] = true;
      --t.left;
    }
  };
  const auto row = [&] {
    if (!sequence_begun) {
      sequence_start = address;
      sequence_begun = true;
    }
    // Must run before the previous row is overwritten, as it answers with that row's file and
    // line.
    give(address);
    have_prev = true;
    prev_address = address;
    prev_file = file;
    prev_line = line;
  };
  const auto advance = [&](std::uint64_t operations) { address += operations * h.min_inst; };
  // Most of a program is special opcodes: what each one adds, worked out once per unit.
  std::uint64_t special_address[256] = {};
  std::int64_t special_line[256] = {};
  // With opcode_base 13, line_base -5 and line_range 14, opcode 75 gives 62: the address moves by
  // 62 / 14 = 4 instructions and the line by -5 + 62 % 14 = +1. Entries below opcode_base are
  // never used.
  for (int op = h.opcode_base; op < 256; ++op) {
    const int adjusted = op - h.opcode_base;
    special_address[op] = static_cast<std::uint64_t>(adjusted / h.line_range) * h.min_inst;
    special_line[op] = h.line_base + adjusted % h.line_range;
  }
  // While indexing, the program runs to its end even when no target is left, because a unit's
  // ranges must be whole before they are stored.
  while (c.ok() && !c.at_end() && (t.left > 0 || sequences != nullptr)) {
    const std::uint8_t op = c.u8();
    // Tested before the switch: a header with a small opcode_base turns some of the standard
    // numbers into special opcodes.
    if (op >= h.opcode_base) {
      address += special_address[op];
      line += special_line[op];
      row();
      continue;
    }
    switch (op) {
      case 0: {
        // The length covers the whole extended operation, so an unknown one, or operands left
        // unread, are passed over by the outer cursor.
        Cursor ext = c.part(c.uleb());
        const std::uint8_t sub = ext.u8();
        if (sub == kLneEndSequence) {
          // This address is the first one behind the sequence and closes its last row; it makes no
          // row of its own.
          give(address);
          if (sequences != nullptr && sequence_begun && sequence_start != 0 && address > sequence_start) {
            sequences->emplace_back(sequence_start, address);
          }
          // Registers return to their starting values. `sequence_start` may keep its old value,
          // since the next row sets it again once `sequence_begun` is false.
          address = 0;
          file = 1;
          line = 1;
          have_prev = false;
          sequence_begun = false;
        } else if (sub == kLneSetAddress) {
          // What remains after the opcode byte is the address: a length of 9 leaves 8 bytes.
          address = ext.fixed(std::min<std::size_t>(ext.remaining(), sizeof address));
        } else if (sub == kLneDefineFile) {
          FileEntry entry{ext.text(), ext.uleb()};
          h.files.push_back(entry);
        }
        break;
      }
      case kLnsCopy: row(); break;
      case kLnsAdvancePc: advance(c.uleb()); break;
      case kLnsAdvanceLine: line += c.sleb(); break;
      case kLnsSetFile: file = c.uleb(); break;
      // Moves the address as special opcode 255 would, but adds no row: (255 - 13) / 14 = 17
      // instructions with the numbers above.
      case kLnsConstAddPc: advance(static_cast<std::uint64_t>((255 - h.opcode_base) / h.line_range)); break;
      // The operand is already in bytes and is not multiplied by `min_inst`.
      case kLnsFixedAdvancePc: address += c.fixed(2); break;
      default:
        // Opcodes that change neither address, file nor line, and unknown ones, are passed over
        // with the operand count from the header.
        for (std::uint8_t k = 0; k < h.opcode_lengths[op - 1] && c.ok(); ++k) c.uleb();
        break;
    }
  }
}

// Sorting allows the binary searches, and equal addresses are merged so that each is counted once
// in `left`; lookup maps the answers back to the caller's list.
Targets targets_of(const std::vector<std::uint64_t>& addresses) {
  Targets t;
  t.addresses = addresses;
  std::sort(t.addresses.begin(), t.addresses.end());
  t.addresses.erase(std::unique(t.addresses.begin(), t.addresses.end()), t.addresses.end());
  t.found.resize(t.addresses.size());
  t.done.assign(t.addresses.size(), false);
  t.left = t.addresses.size();
  return t;
}

// One unit's program over the targets (and its sequences into `sequences` when given); false
// when its bytes could not be read (the reader is then failed).
bool run_unit(SectionReader& reader, std::uint64_t length, int offset_size, const std::optional<std::string>& strings,
              Targets& t, std::vector<unsigned char>& buffer,
              std::vector<std::pair<std::uint64_t, std::uint64_t>>* sequences) {
  if (length > kMaxUnit) return reader.skip(length);
  buffer.resize(static_cast<std::size_t>(length));
  // The whole unit is consumed before it is parsed, so the reader stands at the next unit whatever
  // the parser makes of this one.
  if (!reader.read(buffer.data(), buffer.size())) return false;
  Cursor c(buffer.data(), buffer.size());
  Header h;
  std::size_t program_start = 0;
  // A header that cannot be understood costs only this unit's lines: the answer is still true and
  // the scan goes on.
  if (read_header(c, offset_size, strings, h, program_start) && program_start <= buffer.size()) {
    run_program(Cursor(buffer.data() + program_start, buffer.size() - program_start), h, t, sequences);
  }
  return true;
}

// Sequences that lie closer than this are kept as one range of the index.
constexpr std::uint64_t kRangeGap = 4096;
// In decompressed bytes. At about 40 KB a checkpoint, a table of 400 MiB keeps some 100 of them,
// or 4 MB, and a seek inflates little more than 4 MiB plus one unit.
constexpr std::uint64_t kCheckpointEvery = 4ull << 20;

}  // namespace

std::vector<SourceLine> LineTable::lookup(const ElfFile& file, const std::vector<std::uint64_t>& addresses) {
  std::vector<SourceLine> out(addresses.size());
  const Section* lines = file.section(".debug_line");
  if (lines == nullptr || addresses.empty()) return out;
  // The index holds offsets into one particular file, so it is valid only while the identity stays
  // the same.
  if (const std::string identity = file.identity(); identity != identity_) {
    *this = LineTable();  // a different file now stands at that path: what was learnt is void
    identity_ = identity;
  }
  std::optional<std::string> strings;
  if (const Section* s = file.section(".debug_line_str")) strings = read_section(file, *s, kMaxLineStrings);
  Targets t = targets_of(addresses);
  SectionReader reader(file, *lines);
  std::vector<unsigned char> buffer;
  const auto nearest_checkpoint = [&](std::uint64_t to) -> const SectionReader::Checkpoint* {
    const SectionReader::Checkpoint* best = nullptr;
    // Checkpoints were added in rising order of position, so the last one that fits is the
    // nearest.
    for (const auto& point : checkpoints_) {
      if (point->position() <= to) best = point.get();
    }
    return best;
  };

  // The units the index names for these addresses, in the table's order.
  std::vector<std::uint32_t> wanted;
  for (const std::uint64_t a : t.addresses) {
    // Starts at the last range beginning at or before the address and walks back, since ranges of
    // different units may overlap and each that holds the address names a unit to try.
    for (auto it = std::upper_bound(ranges_.begin(), ranges_.end(), a,
                                    [](std::uint64_t v, const Range& r) { return v < r.from; });
         it != ranges_.begin();) {
      --it;
      // No range is longer than `longest_range_`, so from here back none can reach the address.
      // With a longest of 0x5000 and address 0x9000, a range from 0x4000 ends at 0x9000 at the
      // latest.
      if (it->from + longest_range_ <= a) break;
      if (a < it->to) wanted.push_back(it->unit);
    }
  }
  // Unit numbers follow the table's order, so sorting makes the seeks run forward, and a unit
  // wanted by several addresses is run once.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (const std::uint32_t index : wanted) {
    const Unit& u = units_[index];
    if (!reader.seek(u.offset, nearest_checkpoint(u.offset)) ||
        !run_unit(reader, u.length, u.offset_size, strings, t, buffer, nullptr)) {
      break;
    }
  }

  // Addresses the index does not know yet: read on where it ends, indexing as it goes.
  if (t.left > 0 && !complete_ && reader.ok() && reader.seek(scanned_to_, nearest_checkpoint(scanned_to_))) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sequences;
    while (reader.ok() && reader.position() < reader.size() && t.left > 0) {
      const std::uint64_t last = checkpoints_.empty() ? 0 : checkpoints_.back()->position();
      // Taken only between units, where a later seek will want to land. A plain section gives no
      // checkpoint and needs none.
      if (reader.position() >= last + kCheckpointEvery) {
        if (auto point = reader.checkpoint()) checkpoints_.push_back(std::move(point));
      }
      std::uint32_t length32 = 0;
      if (!reader.read(&length32, sizeof length32)) break;
      Unit u;
      u.length = length32;
      // This value marks the 64-bit format: the real length follows in 8 bytes, and offsets inside
      // the unit are 8 bytes wide too.
      if (length32 == 0xffffffffu) {
        if (!reader.read(&u.length, sizeof u.length)) break;
        u.offset_size = 8;
      } else if (length32 >= 0xfffffff0u) {
        complete_ = true;  // a reserved length: nothing after it can be trusted
        break;
      }
      // The place behind the length field, where run_unit expects to begin when the index leads
      // back here.
      u.offset = reader.position();
      sequences.clear();
      // A unit that could not be read is not indexed and `scanned_to_` stays before it, so the
      // next lookup tries it again.
      if (!run_unit(reader, u.length, u.offset_size, strings, t, buffer, &sequences)) break;
      const auto index = static_cast<std::uint32_t>(units_.size());
      units_.push_back(u);
      scanned_to_ = reader.position();
      std::sort(sequences.begin(), sequences.end());
      for (std::size_t i = 0; i < sequences.size();) {
        Range r{sequences[i].first, sequences[i].second, index};
        // Joining [0x1000, 0x1800) and [0x2000, 0x2400) gives [0x1000, 0x2400), as the gap is
        // under 4096. An address in the gap merely causes a unit to be run in vain; it stays
        // unanswered and the search goes on.
        for (++i; i < sequences.size() && sequences[i].first <= r.to + kRangeGap; ++i) {
          r.to = std::max(r.to, sequences[i].second);
        }
        ranges_.push_back(r);
        longest_range_ = std::max(longest_range_, r.to - r.from);
      }
    }
    // Set only at the table's real end, not when the loop stopped because all targets were
    // answered; later lookups then no longer scan for unknown addresses.
    if (reader.ok() && reader.position() >= reader.size()) complete_ = true;
    // The binary search of the next lookup relies on this order, and units need not come in order
    // of address.
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
  }
  // Answers go back in the caller's order, repeated addresses included; one that was not found
  // keeps a default SourceLine.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto it = std::lower_bound(t.addresses.begin(), t.addresses.end(), addresses[i]);
    out[i] = t.found[static_cast<std::size_t>(it - t.addresses.begin())];
  }
  return out;
}

// For a single question: the index lives only for this call, so a caller with repeated lookups
// should keep a LineTable.
std::vector<SourceLine> source_lines(const ElfFile& file, const std::vector<std::uint64_t>& addresses) {
  return LineTable().lookup(file, addresses);
}

}  // namespace tally_agent::platform::elf
