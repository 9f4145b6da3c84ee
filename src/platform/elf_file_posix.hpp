// Reading an ELF file's sections for the thread dump's symbols and source lines, through pread
// into small buffers and never through a mapping, so a large program's debug information costs
// the process only the buffer in use, and nothing once the reader is gone. Sections compressed
// with zlib (SHF_COMPRESSED, what `-gz` makes) are inflated as they are read. Only 64-bit
// little-endian files are read, on a little-endian machine. One object per reader; not shared
// between threads.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally_agent::platform::elf {

struct Section {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t offset = 0;  // in the file
  std::uint64_t size = 0;    // in the file (compressed size for a compressed section)
  std::uint32_t link = 0;
  std::uint64_t entry_size = 0;
};

class ElfFile {
 public:
  // Nothing when the file cannot be opened or is not a 64-bit ELF file of this byte order.
  static std::unique_ptr<ElfFile> open(const std::string& path);
  ~ElfFile();
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  const Section* section(std::string_view name) const;
  const Section* section_at(std::size_t index) const;
  // The first section of an ELF section type (SHT_SYMTAB, ...), or nothing.
  const Section* section_of_type(std::uint32_t type) const;
  // Exactly `n` bytes at `offset` of the file; false when they are not all there.
  bool read_at(std::uint64_t offset, void* out, std::size_t n) const;
  // Device, inode, size and modification time: what tells the same file from a replaced one.
  std::string identity() const;

 private:
  explicit ElfFile(int fd) : fd_(fd) {}
  int fd_;
  std::vector<Section> sections_;
};

// A section's bytes in order, inflated on the way when the section is compressed.
class SectionReader {
 public:
  // The inflater's state at one point of a compressed section (about 40 KB), from which a later
  // reader of the same file goes on without inflating what lies before it.
  class Checkpoint {
   public:
    ~Checkpoint();
    Checkpoint(const Checkpoint&) = delete;
    Checkpoint& operator=(const Checkpoint&) = delete;
    std::uint64_t position() const { return position_; }

   private:
    friend class SectionReader;
    Checkpoint() = default;
    std::uint64_t position_ = 0;   // in the decompressed bytes
    std::uint64_t file_pos_ = 0;   // the next compressed byte not yet taken in
    z_stream state_{};
    bool open_ = false;
  };

  SectionReader(const ElfFile& file, const Section& section);
  ~SectionReader();
  SectionReader(const SectionReader&) = delete;
  SectionReader& operator=(const SectionReader&) = delete;

  // False when the section cannot be read (an unknown compression, a broken header).
  bool ok() const { return ok_; }
  // The section's size as its reader sees it (decompressed).
  std::uint64_t size() const { return size_; }
  // How many (decompressed) bytes were read or skipped so far.
  std::uint64_t position() const { return position_; }
  // Exactly `n` bytes, or false (at the end or on a read error; the reader then stays failed).
  bool read(void* out, std::size_t n);
  bool skip(std::uint64_t n);
  // The state here of a compressed section; nothing for a plain one (any point is reached at once).
  std::unique_ptr<Checkpoint> checkpoint() const;
  // Moves to `to`, from `from` (a checkpoint of this section at or before `to`) when that is
  // nearer than where the reader stands.
  bool seek(std::uint64_t to, const Checkpoint* from = nullptr);

 private:
  bool refill();
  bool restart();

  const ElfFile& file_;
  std::uint64_t file_start_ = 0;  // the first byte of the section's (compressed) data
  std::uint64_t file_pos_ = 0;
  std::uint64_t file_end_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  bool ok_ = false;
  bool compressed_ = false;
  z_stream zs_{};
  bool zs_open_ = false;
  std::vector<unsigned char> input_;
};

// The whole (decompressed) section, or nothing when it is larger than `max_size` or unreadable.
std::optional<std::string> read_section(const ElfFile& file, const Section& section, std::size_t max_size);

}  // namespace tally_agent::platform::elf
