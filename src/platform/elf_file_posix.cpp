/*
 * Parses an ELF file's section table once and then serves the bytes of its sections on demand.
 * ElfFile owns the descriptor and reads at explicit offsets, so several SectionReaders can work on
 * one ElfFile, which must outlive them. A SectionReader moves forward through one section,
 * straight from the file or through zlib, and turns failed for good once a read falls short.
 * Checkpoints copy the inflater's state, so that a later seek need not inflate from the section's
 * start.
 */
#include "platform/elf_file_posix.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tally_agent::platform::elf {
namespace {

constexpr std::size_t kInputChunk = 64 * 1024;
// Limits on what a header may claim, checked before memory is taken: 65536 section headers of 64
// bytes come to 4 MiB, and the names may take 1 MiB.
constexpr std::size_t kMaxSections = 1 << 16;
constexpr std::size_t kMaxSectionNames = 1 << 20;

// The file's structures are read straight into memory without swapping bytes, so the machine must
// store the low byte of 1 first, as the file does.
bool host_is_little_endian() {
  const std::uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

}  // namespace

std::unique_ptr<ElfFile> ElfFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The object owns the descriptor from here on, so each early return below closes it.
  std::unique_ptr<ElfFile> file(new ElfFile(fd));
  Elf64_Ehdr header{};
  if (!file->read_at(0, &header, sizeof header)) return nullptr;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || !host_is_little_endian() ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff == 0) {
    return nullptr;
  }
  Elf64_Shdr first{};
  if (!file->read_at(header.e_shoff, &first, sizeof first)) return nullptr;
  // Counts that do not fit the header's fields stand in the first section header.
  const std::size_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  // A names index too large for its 16-bit field is marked by SHN_XINDEX, and the real one stands
  // in sh_link.
  const std::size_t names_index = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
  if (count == 0 || count > kMaxSections || names_index >= count) return nullptr;
  std::vector<Elf64_Shdr> raw(count);
  if (!file->read_at(header.e_shoff, raw.data(), count * sizeof(Elf64_Shdr))) return nullptr;
  const Elf64_Shdr& names = raw[names_index];
  if (names.sh_size > kMaxSectionNames) return nullptr;
  std::string name_text(names.sh_size, '\0');
  if (!file->read_at(names.sh_offset, name_text.data(), name_text.size())) return nullptr;
  file->sections_.reserve(count);
  for (const Elf64_Shdr& s : raw) {
    Section section;
    // An offset outside the name table leaves the name empty. Inside it, the copy stops at the
    // next zero byte, at the latest at the one std::string keeps behind its text.
    if (s.sh_name < name_text.size()) section.name = name_text.c_str() + s.sh_name;
    section.type = s.sh_type;
    section.flags = s.sh_flags;
    section.offset = s.sh_offset;
    // Such a section (.bss, for one) takes no room in the file whatever size it states; with 0
    // here the lookups by name and type pass it over.
    section.size = s.sh_type == SHT_NOBITS ? 0 : s.sh_size;
    section.link = s.sh_link;
    section.entry_size = s.sh_entsize;
    file->sections_.push_back(std::move(section));
  }
  return file;
}

ElfFile::~ElfFile() { ::close(fd_); }

const Section* ElfFile::section(std::string_view name) const {
  for (const Section& s : sections_) {
    if (s.name == name && s.size > 0) return &s;
  }
  return nullptr;
}

const Section* ElfFile::section_of_type(std::uint32_t type) const {
  for (const Section& s : sections_) {
    if (s.type == type && s.size > 0) return &s;
  }
  return nullptr;
}

// The list keeps every header in file order, unnamed ones too, so an index taken from another
// header's link field fits here.
const Section* ElfFile::section_at(std::size_t index) const {
  return index < sections_.size() ? &sections_[index] : nullptr;
}

bool ElfFile::read_at(std::uint64_t offset, void* out, std::size_t n) const {
  auto* bytes = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, bytes, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // An end of file before all `n` bytes came counts as a failure, just as an error does.
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string ElfFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

SectionReader::Checkpoint::~Checkpoint() {
  if (open_) inflateEnd(&state_);
}

SectionReader::SectionReader(const ElfFile& file, const Section& section)
    : file_(file),
      file_start_(section.offset),
      file_pos_(section.offset),
      file_end_(section.offset + section.size),
      size_(section.size) {
  // A plain section is ready at once. A compressed one begins with a header giving its method and
  // its decompressed size; `ok_` stays false until that header and the inflater are both in order.
  if ((section.flags & SHF_COMPRESSED) == 0) {
    ok_ = true;
    return;
  }
  Elf64_Chdr header{};
  if (section.size < sizeof header || !file_.read_at(section.offset, &header, sizeof header)) return;
  if (header.ch_type != ELFCOMPRESS_ZLIB) return;
  file_start_ += sizeof header;
  file_pos_ = file_start_;
  size_ = header.ch_size;
  compressed_ = true;
  if (inflateInit(&zs_) != Z_OK) return;
  zs_open_ = true;
  input_.resize(kInputChunk);
  ok_ = true;
}

SectionReader::~SectionReader() {
  if (zs_open_) inflateEnd(&zs_);
}

// Called when the inflater has used up its input. The last chunk is cut at the section's end, so
// bytes of the next section are never fed in.
bool SectionReader::refill() {
  if (file_pos_ >= file_end_) return false;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), file_end_ - file_pos_));
  if (!file_.read_at(file_pos_, input_.data(), n)) return false;
  file_pos_ += n;
  zs_.next_in = input_.data();
  zs_.avail_in = static_cast<uInt>(n);
  return true;
}

bool SectionReader::read(void* out, std::size_t n) {
  if (!ok_) return false;
  if (!compressed_) {
    // Compared by subtraction, as `file_pos_ + n` could wrap round for a huge `n`.
    if (n > file_end_ - file_pos_ || !file_.read_at(file_pos_, out, n)) {
      ok_ = false;
      return false;
    }
    file_pos_ += n;
    position_ += n;
    return true;
  }
  zs_.next_out = static_cast<Bytef*>(out);
  std::size_t left = n;
  while (left > 0) {
    // zlib counts output in a uInt, so a large request goes in steps of 1 GiB; next_out moves on
    // by itself between them.
    const std::size_t step = std::min<std::size_t>(left, 1u << 30);
    zs_.avail_out = static_cast<uInt>(step);
    while (zs_.avail_out > 0) {
      if (zs_.avail_in == 0 && !refill()) {
        ok_ = false;
        return false;
      }
      const int status = inflate(&zs_, Z_NO_FLUSH);
      // A stream that ends exactly when the output is full is fine; one that ends earlier holds
      // less than was asked for.
      if ((status == Z_STREAM_END && zs_.avail_out > 0) || (status != Z_OK && status != Z_STREAM_END)) {
        ok_ = false;
        return false;
      }
    }
    left -= step;
  }
  position_ += n;
  return true;
}

bool SectionReader::skip(std::uint64_t n) {
  if (!compressed_) {
    if (!ok_ || n > file_end_ - file_pos_) return ok_ = false;
    file_pos_ += n;
    position_ += n;
    return true;
  }
  // Compressed bytes cannot be jumped over, so they are inflated into a scratch buffer and
  // dropped.
  unsigned char scratch[16 * 1024];
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
    if (!read(scratch, step)) return false;
    n -= step;
  }
  return true;
}

std::unique_ptr<SectionReader::Checkpoint> SectionReader::checkpoint() const {
  if (!compressed_ || !ok_) return nullptr;
  std::unique_ptr<Checkpoint> point(new Checkpoint());
  if (inflateCopy(&point->state_, const_cast<z_stream*>(&zs_)) != Z_OK) return nullptr;
  point->open_ = true;
  point->position_ = position_;
  // Input already loaded but not yet inflated has to be read again: with `file_pos_` at 65536 and
  // 1000 bytes unused, the checkpoint goes on from 64536.
  point->file_pos_ = file_pos_ - zs_.avail_in;
  return point;
}

bool SectionReader::restart() {
  if (inflateReset(&zs_) != Z_OK) return ok_ = false;
  zs_.avail_in = 0;
  file_pos_ = file_start_;
  position_ = 0;
  return true;
}

bool SectionReader::seek(std::uint64_t to, const Checkpoint* from) {
  if (!ok_) return false;
  if (!compressed_) {
    if (to > file_end_ - file_start_) return ok_ = false;
    file_pos_ = file_start_ + to;
    position_ = to;
    return true;
  }
  // A checkpoint helps when the target lies behind the reader or the checkpoint lies ahead of it.
  // At position 2M with target 9M, one at 8M leaves 1M to inflate; from position 8.5M the reader
  // simply goes on.
  if (from != nullptr && from->position_ <= to && (to < position_ || from->position_ > position_)) {
    inflateEnd(&zs_);
    // Keeps the destructor from ending the inflater a second time if the copy fails.
    zs_open_ = false;
    if (inflateCopy(&zs_, const_cast<z_stream*>(&from->state_)) != Z_OK) return ok_ = false;
    zs_open_ = true;
    // The copied state still points at the input buffer of the reader that made the checkpoint,
    // which may be gone; zero forces a refill from `file_pos_`.
    zs_.avail_in = 0;
    file_pos_ = from->file_pos_;
    position_ = from->position_;
  } else if (to < position_ && !restart()) {
    return false;
  }
  return skip(to - position_);
}

std::optional<std::string> read_section(const ElfFile& file, const Section& section, std::size_t max_size) {
  SectionReader reader(file, section);
  // The size comes from the file's own header, so it is checked before that much memory is taken.
  if (!reader.ok() || reader.size() > max_size) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(reader.size()), '\0');
  if (!reader.read(bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace tally_agent::platform::elf
