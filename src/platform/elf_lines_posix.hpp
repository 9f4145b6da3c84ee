// Source file and line of code addresses from a module's DWARF line table (.debug_line, DWARF 2
// to 5, compressed or not), for the thread dump. The table is read one unit at a time and none of
// its rows is kept, so a lookup costs in memory the largest unit while it runs. A LineTable also
// learns, as it reads, where each unit lies and which addresses it covers, with the inflater's
// state every few MiB (some hundred KiB in all for a large program): a later lookup then reads
// only the units of its addresses instead of the whole table again. A LineTable belongs to one
// caller at a time; source_lines is a one-off lookup and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/elf_file_posix.hpp"

namespace tally_agent::platform::elf {

struct SourceLine {
  std::string file;  // "" when the table does not cover the address
  int line = 0;
};

class LineTable {
 public:
  // For each link-time address of `file`, the line table's row that covers it. A file other
  // than the one of earlier lookups (replaced on disk) starts the index afresh.
  std::vector<SourceLine> lookup(const ElfFile& file, const std::vector<std::uint64_t>& addresses);

 private:
  struct Unit {
    std::uint64_t offset = 0;  // of the unit's bytes after its length, in the decompressed table
    std::uint64_t length = 0;
    int offset_size = 4;
  };
  struct Range {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint32_t unit = 0;
  };
  std::string identity_;
  std::vector<Unit> units_;    // in the table's order
  std::vector<Range> ranges_;  // by start address
  std::uint64_t longest_range_ = 0;
  std::uint64_t scanned_to_ = 0;  // the index covers the table up to here
  bool complete_ = false;
  std::vector<std::unique_ptr<SectionReader::Checkpoint>> checkpoints_;
};

// For each link-time address, the line table's row that covers it, in one pass.
std::vector<SourceLine> source_lines(const ElfFile& file, const std::vector<std::uint64_t>& addresses);

}  // namespace tally_agent::platform::elf
