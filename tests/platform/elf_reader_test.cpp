// The thread dump's own reader of symbols and line tables, on ELF files this test writes (plain
// and zlib-compressed sections, DWARF 4 and 5 line tables, broken bytes) and on this executable.
#include <elf.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/elf_file_posix.hpp"
#include "platform/elf_lines_posix.hpp"
#include "platform/elf_symbols_posix.hpp"
#include "support/temp_dir.hpp"

namespace tally_agent::platform::elf {
namespace {

using tally_agent::testing::TempDir;

// What a test chooses about one section; build_elf works out the offset, the size and the place of
// the name. `link` is an index in the finished file, where the null section is 0, so the first
// section given is 1.
struct SectionSpec {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::string bytes;
  std::uint64_t flags = 0;
  std::uint32_t link = 0;
  std::uint64_t entry_size = 0;
};

// Appends the value's bytes as they lie in memory. T must be trivially copyable, and the result
// fits the little-endian files built here only on a little-endian host.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// An ELF file of the given sections (index 0 is the null section, the names' table comes last).
std::string build_elf(std::vector<SectionSpec> sections) {
  std::string names(1, '\0');
  std::vector<std::uint32_t> name_offsets;
  // The names' section is added before the loop so that its own name gets an offset too; its bytes
  // can be filled in only afterwards. The leading NUL makes offset 0 the empty name. With
  // .debug_line first, that name is at 1 and the next one at 1 + 11 + 1 = 13.
  sections.push_back({".shstrtab", SHT_STRTAB, ""});
  for (const auto& s : sections) {
    name_offsets.push_back(static_cast<std::uint32_t>(names.size()));
    names += s.name + '\0';
  }
  sections.back().bytes = names;
  std::string body;
  std::vector<std::uint64_t> offsets;
  for (const auto& s : sections) {
    // The body follows the ELF header directly, so a file offset is the header's size plus what
    // has been written so far. The padding added after a section moves the next offset but is not
    // counted in the section's size.
    offsets.push_back(sizeof(Elf64_Ehdr) + body.size());
    body += s.bytes;
    while (body.size() % 8 != 0) body.push_back('\0');
  }
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shentsize = sizeof(Elf64_Shdr);
  // The null section counts here but is not in the vector. Two sections from the caller plus the
  // names make e_shnum 4 and e_shstrndx 3, the last index.
  eh.e_shnum = static_cast<std::uint16_t>(sections.size() + 1);
  eh.e_shstrndx = static_cast<std::uint16_t>(sections.size());
  // The section table ends the file, so cutting bytes off the end damages the table before it
  // touches any section's content.
  eh.e_shoff = sizeof(Elf64_Ehdr) + body.size();
  std::string file;
  put(file, eh);
  file += body;
  put(file, Elf64_Shdr{});
  for (std::size_t i = 0; i < sections.size(); ++i) {
    Elf64_Shdr sh{};
    sh.sh_name = name_offsets[i];
    sh.sh_type = sections[i].type;
    sh.sh_flags = sections[i].flags;
    sh.sh_offset = offsets[i];
    sh.sh_size = sections[i].bytes.size();
    sh.sh_link = sections[i].link;
    sh.sh_entsize = sections[i].entry_size;
    put(file, sh);
  }
  return file;
}

// Turns a section into its compressed form: an Elf64_Chdr followed by a zlib stream, marked by
// SHF_COMPRESSED. Type, link and entry size stay those of the plain section.
SectionSpec compressed(SectionSpec s) {
  // compressBound gives the worst case for the buffer; compress2 then overwrites `size` with the
  // length really used, to which the buffer is cut.
  uLongf size = compressBound(static_cast<uLong>(s.bytes.size()));
  std::string deflated(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
                      reinterpret_cast<const Bytef*>(s.bytes.data()), static_cast<uLong>(s.bytes.size()), 9),
            Z_OK);
  deflated.resize(size);
  Elf64_Chdr ch{};
  ch.ch_type = ELFCOMPRESS_ZLIB;
  // This is the inflated size. The section header gets the stored size instead, because build_elf
  // takes it from the final bytes.
  ch.ch_size = s.bytes.size();
  ch.ch_addralign = 1;
  std::string bytes;
  put(bytes, ch);
  s.bytes = bytes + deflated;
  s.flags |= SHF_COMPRESSED;
  return s;
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// Line program pieces.
std::string uleb(std::uint64_t v) {
  // Seven bits go into each byte, lowest first, and the high bit says that more follow. 0x2000
  // becomes 0x80 0x40. The loop tests at its end, so 0 still yields one byte.
  std::string out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
  return out;
}
std::string sleb(std::int64_t v) {
  std::string out;
  for (;;) {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    // The number may end only when the remaining bits are pure sign and bit 6 of this byte agrees
    // with it. 88 is 0x58 with bit 6 set, so it becomes 0xd8 0x00; a single 0x58 would be read
    // back as -40.
    const bool done = (v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0);
    if (!done) b |= 0x80;
    out.push_back(static_cast<char>(b));
    if (done) return out;
  }
}
// An extended opcode: a zero byte, the length 9 (one opcode byte and eight address bytes), then
// opcode 2. The length 3 is passed because the literal starts with NUL.
std::string set_address(std::uint64_t a) {
  std::string out("\x00\x09\x02", 3);
  put(out, a);
  return out;
}
std::string end_sequence() { return std::string("\x00\x01\x01", 3); }
std::string advance_pc(std::uint64_t n) { return "\x02" + uleb(n); }
std::string advance_line(std::int64_t n) { return "\x03" + sleb(n); }
std::string set_file(std::uint64_t n) { return "\x04" + uleb(n); }
std::string copy_row() { return "\x01"; }
// The unit headers and special() both use these values; they must agree or the reader would decode
// other steps than the ones written.
constexpr int kLineBase = -5, kLineRange = 14, kOpcodeBase = 13;
// One special opcode: a row after moving the address and the line (-5 to 8) together.
std::string special(int address_step, int line_step) {
  // The sum must fit in one byte. special(8, 0) gives 5 + 14 * 8 + 13 = 130, and special(6, 6)
  // gives 11 + 84 + 13 = 108.
  return std::string(1, static_cast<char>((line_step - kLineBase) + kLineRange * address_step + kOpcodeBase));
}

// The operand counts of standard opcodes 1 to 12, one fewer than kOpcodeBase. A reader can use
// them to step over opcodes it does not know.
std::string standard_lengths() { return std::string("\x00\x01\x01\x01\x01\x00\x00\x00\x01\x00\x00\x01", 12); }

// A sequence at address 0 (code the linker dropped) covering the real one's addresses, then the
// real sequence: 0x1000 a.cpp:10, 0x1010 a.cpp:12, 0x1018 b.h:100, end at 0x1020.
std::string program_of_two_sequences() {
  std::string p;
  p += set_address(0) + advance_line(499) + copy_row() + advance_pc(0x2000) + end_sequence();
  // end_sequence resets the line to 1 and the file to 1, so the steps here count from there again:
  // 1 + 9 = 10.
  p += set_address(0x1000) + advance_line(9) + copy_row();
  p += advance_pc(0x10) + advance_line(2) + copy_row();
  // 12 + 88 = 100; advance_line adds no row by itself, the special opcode adds it after moving on
  // to 0x1018.
  p += set_file(2) + advance_line(88) + special(8, 0);
  p += advance_pc(8) + end_sequence();
  return p;
}

// Wraps a header and a line program with the two lengths that depend on them. The header length
// counts from just after itself to the program's first opcode, and the unit length counts
// everything after itself, which is how a reader finds the next unit.
std::string unit(int version, const std::string& after_header_length, const std::string& program) {
  std::string header_part = after_header_length;
  std::string body;
  put(body, static_cast<std::uint16_t>(version));
  // Version 5 places the address size (8) and the segment selector size (0) before the header
  // length.
  if (version >= 5) body += std::string("\x08\x00", 2);
  put(body, static_cast<std::uint32_t>(header_part.size()));
  body += header_part + program;
  std::string out;
  put(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::string fixed_header_fields() {
  std::string h;
  h += std::string("\x01\x01\x01", 3);  // min inst, ops per inst, default is_stmt
  h.push_back(static_cast<char>(kLineBase));
  h.push_back(static_cast<char>(kLineRange));
  h.push_back(static_cast<char>(kOpcodeBase));
  return h + standard_lengths();
}

std::string dwarf4_unit() {
  std::string h = fixed_header_fields();
  // Each directory ends in NUL and one more NUL closes the list, hence 6 bytes for the 4
  // characters of "/src".
  h += std::string("/src\0\0", 6);                              // include directories
  h += std::string("a.cpp\0", 6) + uleb(1) + uleb(0) + uleb(0);  // file 1 in /src
  // Directory 0 stands for the compilation directory, which a version 4 table does not name, so
  // the expected path is the bare "b.h".
  h += std::string("b.h\0", 4) + uleb(0) + uleb(0) + uleb(0);    // file 2, directory unknown
  h.push_back('\0');
  return unit(4, h, program_of_two_sequences());
}

// DWARF 5: names in .debug_line_str, file 0 the unit's own, an MD5 per file.
std::string dwarf5_unit(std::string& line_strings) {
  // Also fills the caller's string section, to which the unit refers by offset: "/build" at 0,
  // "include" at 7, "main.cpp" at 15 and "x.hpp" at 24. The explicit length keeps the inner NULs.
  line_strings = std::string("/build\0include\0main.cpp\0x.hpp\0", 30);
  std::string h = fixed_header_fields();
  h += "\x01" + uleb(1) + uleb(0x1f);  // directories: path as line_strp
  h += uleb(2);
  put(h, std::uint32_t{0});
  put(h, std::uint32_t{7});
  // Three fields describe a file: its path as an offset into .debug_line_str, its directory index
  // as a ULEB number, and its MD5 as 16 raw bytes. The entries below must follow this order.
  h += "\x03" + uleb(1) + uleb(0x1f) + uleb(2) + uleb(0x0f) + uleb(5) + uleb(0x1e);
  h += uleb(2);
  put(h, std::uint32_t{15});
  h += uleb(0) + std::string(16, '\x11');
  // Directory 1 is the relative "include", so the reader has to join it to directory 0 to get
  // /build/include/x.hpp.
  put(h, std::uint32_t{24});
  h += uleb(1) + std::string(16, '\x22');
  // The file register starts at 1 in version 5 as well, while its files are numbered from 0, so
  // main.cpp must be selected explicitly.
  std::string p = set_address(0x4000) + set_file(0) + advance_line(41) + special(0, 0);  // 0x4000 main.cpp:42
  p += set_file(1) + special(6, 6);                                     // 0x4006 x.hpp:48
  p += advance_pc(2) + end_sequence();                                  // end at 0x4008
  return unit(5, h, p);
}

struct Case {
  std::uint64_t address;
  std::string file;
  int line;
};

// Asks for the addresses in one call and compares by position, so the answers must come back in
// the order of the questions, whatever order the table has.
void expect_lines(const std::string& path, const std::vector<Case>& cases) {
  const auto file = ElfFile::open(path);
  ASSERT_TRUE(file);
  std::vector<std::uint64_t> addresses;
  for (const auto& c : cases) addresses.push_back(c.address);
  const auto lines = source_lines(*file, addresses);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i].file, cases[i].file) << std::hex << cases[i].address;
    EXPECT_EQ(lines[i].line, cases[i].line) << std::hex << cases[i].address;
  }
}

// The first and last address of each row are asked. 0x1020 and 0x0fff lie just outside the real
// sequence but inside the dropped one, so they also show that the latter is ignored.
const std::vector<Case> kDwarf4Cases = {
    {0x1000, "/src/a.cpp", 10}, {0x100f, "/src/a.cpp", 10}, {0x1010, "/src/a.cpp", 12}, {0x1017, "/src/a.cpp", 12},
    {0x1018, "b.h", 100},       {0x101f, "b.h", 100},       {0x1020, "", 0},           {0x0fff, "", 0},
    {0x1010, "/src/a.cpp", 12},  // asked twice in one pass
};
const std::vector<Case> kDwarf5Cases = {
    {0x4000, "/build/main.cpp", 42}, {0x4005, "/build/main.cpp", 42}, {0x4006, "/build/include/x.hpp", 48},
    {0x4007, "/build/include/x.hpp", 48}, {0x4008, "", 0},
};

TEST(ElfLines, RowsCoverTheirAddressesUntilTheNextRowInPlainAndCompressedTables) {
  TempDir dir;
  std::string line_strings;
  // This call fills line_strings and so has to come before the string section is made from it.
  const std::string v5 = dwarf5_unit(line_strings);
  // Two units of different versions share one section, so the second is found only if the first
  // one's length is honoured.
  const std::string both = dwarf4_unit() + v5;
  const SectionSpec lines{".debug_line", SHT_PROGBITS, both};
  const SectionSpec strings{".debug_line_str", SHT_PROGBITS, line_strings, SHF_MERGE | SHF_STRINGS};
  std::vector<Case> all = kDwarf4Cases;
  all.insert(all.end(), kDwarf5Cases.begin(), kDwarf5Cases.end());
  expect_lines(write_file(dir, "plain.so", build_elf({lines, strings})), all);
  expect_lines(write_file(dir, "gz.so", build_elf({compressed(lines), compressed(strings)})), all);
}

// Units of one sequence each, unit i at kBase + i * 0x100 with line i + first_line, padded to
// about 12 KiB with rows that change nothing, so that the table is larger than the distance
// between the inflater's checkpoints.
constexpr std::uint64_t kBase = 0x100000;
std::string padded_units(int count, int first_line) {
  std::string table;
  for (int i = 0; i < count; ++i) {
    std::string h = fixed_header_fields() + std::string("/src\0\0", 6) + std::string("a.cpp\0", 6) + uleb(1) + uleb(0) +
                    uleb(0) + std::string(1, '\0');
    // The line starts at 1, so unit i ends up at 1 + i + first_line - 1 = i + first_line.
    std::string p = set_address(kBase + static_cast<std::uint64_t>(i) * 0x100) + advance_line(i + first_line - 1) + copy_row();
    p += std::string(12 * 1024, '\x06');  // negate_stmt, an even number of times
    // Only 0x10 of the 0x100 addresses between two units are covered, which leaves gaps without an
    // answer.
    p += advance_pc(0x10) + end_sequence();
    table += unit(4, h, p);
  }
  return table;
}
std::uint64_t unit_address(int i) { return kBase + static_cast<std::uint64_t>(i) * 0x100; }

// A kept table answers lookup after lookup the same as one pass over the whole table would:
// first by reading on, then through what it learnt (going back over the inflater's checkpoints),
// and afresh when another file stands at the path.
TEST(ElfLines, AKeptTableAnswersLaterLookupsThroughWhatItLearnt) {
  TempDir dir;
  for (const bool compress : {true, false}) {
    SectionSpec lines{".debug_line", SHT_PROGBITS, padded_units(600, 1)};
    const std::string path = write_file(dir, "units.so", build_elf({compress ? compressed(lines) : lines}));
    LineTable table;
    // Opens the file anew for each question while `table` lives on, and checks the kept table
    // against a full pass. The lines are returned so that the caller can also compare them with
    // known numbers.
    const auto ask = [&](const std::vector<std::uint64_t>& addresses) {
      const auto file = ElfFile::open(path);
      EXPECT_TRUE(file);
      const auto kept = table.lookup(*file, addresses);
      const auto whole = source_lines(*file, addresses);
      std::vector<int> found;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].line, whole[i].line) << compress << " " << std::hex << addresses[i];
        EXPECT_EQ(kept[i].file, whole[i].file);
        found.push_back(kept[i].line);
      }
      return found;
    };
    EXPECT_EQ(ask({unit_address(10)}), std::vector<int>{11}) << compress;
    EXPECT_EQ(ask({unit_address(550) + 0xf}), std::vector<int>{551}) << compress;
    // Both units come before the one just found, so the answers need a way back into the part
    // already read.
    EXPECT_EQ(ask({unit_address(500), unit_address(3) + 4}), (std::vector<int>{501, 4})) << compress;
    // One address is the exclusive end of the last unit and the other lies below the first, so
    // neither has a line.
    EXPECT_EQ(ask({unit_address(599) + 0x10, 0x50}), (std::vector<int>{0, 0})) << compress;
    EXPECT_EQ(ask({unit_address(599), unit_address(0), unit_address(300)}), (std::vector<int>{600, 1, 301})) << compress;

    // The same addresses now carry lines from 1001 on. Unit 500 must answer 1501; 501 would come
    // from what was learnt about the old file.
    lines.bytes = padded_units(600, 1001);
    std::filesystem::remove(path);
    write_file(dir, "units.so", build_elf({compress ? compressed(lines) : lines}));
    EXPECT_EQ(ask({unit_address(500)}), std::vector<int>{1501}) << compress;
  }
}

TEST(ElfLines, BrokenTablesAnswerNothingAndNeverReadPastTheirEnd) {
  TempDir dir;
  const std::string good = dwarf4_unit();
  std::vector<std::string> broken = {
      good.substr(0, good.size() / 2),   // cut inside the program
      good.substr(0, 20),                // cut inside the header
      std::string("\xff\xff\xff\xff", 4),  // a 64-bit length with no length after it
      std::string("\xf0\xff\xff\xff", 4) + good,  // a reserved length
  };
  std::string huge_length = good;
  // The low bytes turn the unit length into 0xffff, far more than the section holds.
  huge_length[0] = '\xff';
  huge_length[1] = '\xff';
  huge_length[2] = '\x00';
  broken.push_back(huge_length);
  std::string zero_range = good;
  // The index skips the unit length (4), the version (2), the header length (4) and the four
  // one-byte fields before line_range.
  zero_range[4 + 2 + 4 + 4] = '\0';  // line_range 0 would divide by zero
  broken.push_back(zero_range);
  // A fixed seed gives the same damaged tables on each run, so a failing index can be repeated.
  std::mt19937 rng(34);
  for (int i = 0; i < 40; ++i) {
    std::string noise = good;
    for (int k = 0; k < 6; ++k) noise[rng() % noise.size()] = static_cast<char>(rng());
    broken.push_back(noise);
    std::string random(64 + rng() % 512, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    broken.push_back(random);
  }
  for (std::size_t i = 0; i < broken.size(); ++i) {
    const std::string path = write_file(dir, "broken" + std::to_string(i), build_elf({{".debug_line", SHT_PROGBITS, broken[i]}}));
    const auto file = ElfFile::open(path);
    ASSERT_TRUE(file) << i;
    const auto lines = source_lines(*file, {0x1000, 0x1018, 0});
    // Damaged bytes may still decode to some row, so only the number of answers is checked, not
    // their content.
    EXPECT_EQ(lines.size(), 3u) << i;
  }
  // A compressed section whose stream is cut off reads as unreadable, not as zeros.
  SectionSpec cut = compressed({".debug_line", SHT_PROGBITS, good});
  // The compression header still announces the full size, so the reader can notice the missing end
  // only from the stream itself.
  cut.bytes.resize(cut.bytes.size() - 8);
  const auto file = ElfFile::open(write_file(dir, "cut.so", build_elf({cut})));
  ASSERT_TRUE(file);
  SectionReader reader(*file, *file->section(".debug_line"));
  std::string out(good.size(), '\0');
  EXPECT_FALSE(reader.read(out.data(), out.size()));
}

TEST(ElfFile, FilesThatAreNotWholeElfFilesAreRefused) {
  TempDir dir;
  const std::string elf = build_elf({{".debug_line", SHT_PROGBITS, dwarf4_unit()}});
  EXPECT_FALSE(ElfFile::open(write_file(dir, "text", "just some text, not a program")));
  EXPECT_FALSE(ElfFile::open(write_file(dir, "empty", "")));
  // 40 bytes are fewer than the 64 of an ELF64 header.
  EXPECT_FALSE(ElfFile::open(write_file(dir, "headless", elf.substr(0, 40))));
  // The cut falls inside the last section header, so the table announced by the ELF header runs
  // past the end of the file.
  EXPECT_FALSE(ElfFile::open(write_file(dir, "no-section-table", elf.substr(0, elf.size() - 30))));
  EXPECT_FALSE(ElfFile::open((dir / "missing").string()));
  std::string big_endian = elf;
  big_endian[EI_DATA] = ELFDATA2MSB;
  EXPECT_FALSE(ElfFile::open(write_file(dir, "big-endian", big_endian)));
  // The unaltered bytes open, which shows that the refusals above come from the alterations.
  EXPECT_TRUE(ElfFile::open(write_file(dir, "whole", elf)));
}

// `name` is an offset into the string table. The default section 1 marks the symbol as defined;
// SHN_UNDEF makes it an import without code in this file.
Elf64_Sym symbol(std::uint32_t name, unsigned type, std::uint64_t value, std::uint64_t size, std::uint16_t section = 1) {
  Elf64_Sym s{};
  s.st_name = name;
  s.st_info = static_cast<unsigned char>(ELF64_ST_INFO(STB_GLOBAL, type));
  s.st_shndx = section;
  s.st_value = value;
  s.st_size = size;
  return s;
}

TEST(ElfSymbols, TheSmallestFunctionHoldingAnAddressNamesIt) {
  TempDir dir;
  // The names begin at offsets 1, 7, 24 and 29, the numbers passed to symbol() below.
  const std::string strings("\0outer\0_ZN5inner4stepEv\0data\0missing\0", 37);
  std::string table;
  put(table, Elf64_Sym{});
  put(table, symbol(1, STT_FUNC, 0x1000, 0x100));
  put(table, symbol(7, STT_FUNC, 0x1040, 0x10));
  // A data object covering 0x1000 up to 0x3000. 0x1100 lies in it but in no function, so it must
  // stay unnamed.
  put(table, symbol(24, STT_OBJECT, 0x1000, 0x2000));
  put(table, symbol(29, STT_FUNC, 0x3000, 0x10, SHN_UNDEF));
  for (const bool compress : {false, true}) {
    // Link 2 points at .strtab, the second section after the null one, where the names are looked
    // up.
    SectionSpec symtab{".symtab", SHT_SYMTAB, table, 0, 2, sizeof(Elf64_Sym)};
    const SectionSpec strtab{".strtab", SHT_STRTAB, strings};
    if (compress) symtab = compressed(symtab);
    const auto file = ElfFile::open(write_file(dir, compress ? "gz.so" : "plain.so", build_elf({symtab, strtab})));
    ASSERT_TRUE(file);
    // 0x1045 and 0x1040 lie in both functions and go to the smaller one. 0x10ff is the last byte
    // of "outer", and 0x1100 is already past it.
    const auto names = function_names(*file, {0x1045, 0x1000, 0x10ff, 0x1100, 0x3004, 0x0fff, 0x1040});
    EXPECT_EQ(names, (std::vector<std::string>{"inner::step()", "outer", "outer", "", "", "", "inner::step()"}));
  }
  EXPECT_EQ(demangle("_ZN11tally_agent12ThreadDumper3runEv"), "tally_agent::ThreadDumper::run()");
  // Names that are not valid mangled ones come back unchanged.
  EXPECT_EQ(demangle("main"), "main");
  EXPECT_EQ(demangle("_Znot-a-name"), "_Znot-a-name");
}

// This executable's own compressed line table, read in pieces, is the same bytes zlib gives for
// the whole section at once.
TEST(ElfFile, ACompressedSectionReadsInPiecesAsItsWholeInflatedBytes) {
  const auto file = ElfFile::open("/proc/self/exe");
  ASSERT_TRUE(file);
  const Section* lines = file->section(".debug_line");
  ASSERT_NE(lines, nullptr);
  if ((lines->flags & SHF_COMPRESSED) == 0) GTEST_SKIP() << "this build keeps its debug sections uncompressed";
  std::string raw(lines->size, '\0');
  // The stored bytes are read without inflating, so zlib can produce the reference independently
  // of SectionReader.
  ASSERT_TRUE(file->read_at(lines->offset, raw.data(), raw.size()));
  Elf64_Chdr ch{};
  std::memcpy(&ch, raw.data(), sizeof ch);
  std::string whole(ch.ch_size, '\0');
  uLongf whole_size = static_cast<uLongf>(whole.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(whole.data()), &whole_size,
                       reinterpret_cast<const Bytef*>(raw.data() + sizeof ch), static_cast<uLong>(raw.size() - sizeof ch)),
            Z_OK);
  SectionReader reader(*file, *lines);
  ASSERT_EQ(reader.size(), whole.size());
  std::string pieces;
  std::size_t step = 1;
  while (pieces.size() < whole.size()) {
    // Steps grow as 1, 10, 37, 118 and so on; the last piece is cut to what is left, because a
    // read past the end fails.
    const std::size_t n = std::min(step, whole.size() - pieces.size());
    std::string part(n, '\0');
    ASSERT_TRUE(reader.read(part.data(), n));
    pieces += part;
    step = step * 3 + 7;  // pieces of every size, across the reader's own read boundaries
  }
  EXPECT_EQ(pieces, whole);
  char extra = 0;
  // With the section used up, even one more byte must be refused and not filled in.
  EXPECT_FALSE(reader.read(&extra, 1));
}

}  // namespace
}  // namespace tally_agent::platform::elf
