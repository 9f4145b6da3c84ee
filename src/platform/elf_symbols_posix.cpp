/*
 * Names addresses in one pass over the symbol table: each function symbol is matched against the
 * sorted addresses, so the symbols need neither sorting nor keeping. During the pass an address
 * holds just the size and name offset of its best symbol; names are read from the string table and
 * demangled afterwards, for the winners alone. If a read of the symbols fails, the pass ends and
 * the matches found so far are still named.
 */
#include "platform/elf_symbols_posix.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace tally_agent::platform::elf {
namespace {

constexpr std::size_t kSymbolsPerRead = 2048;
constexpr std::size_t kMaxNameLength = 16 * 1024;

struct Best {
  std::uint64_t size = 0;  // 0: none yet
  std::uint32_t name = 0;
};

// The NUL-terminated name at `offset` of the string table, read a piece at a time.
std::string name_at(const ElfFile& file, const Section& strings, std::uint32_t offset) {
  std::string name;
  char piece[256];
  std::uint64_t at = offset;
  while (at < strings.size && name.size() < kMaxNameLength) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, strings.size - at));
    if (!file.read_at(strings.offset + at, piece, n)) return {};
    const auto* end = static_cast<const char*>(std::memchr(piece, '\0', n));
    if (end != nullptr) return name.append(piece, static_cast<std::size_t>(end - piece));
    name.append(piece, n);
    at += n;
  }
  // No NUL within 16 KiB (64 pieces) or before the table ends: the name is dropped, not cut short.
  return {};
}

}  // namespace

std::string demangle(const std::string& name) {
  if (name.rfind("_Z", 0) != 0) return name;
  int status = 0;
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && plain != nullptr ? std::string(plain) : name;
  // The demangler allocates its result with malloc; on failure this frees null, which does
  // nothing.
  std::free(plain);
  return out;
}

std::vector<std::string> function_names(const ElfFile& file, const std::vector<std::uint64_t>& addresses) {
  std::vector<std::string> names(addresses.size());
  const Section* symbols = file.section_of_type(SHT_SYMTAB);
  if (symbols == nullptr) symbols = file.section_of_type(SHT_DYNSYM);
  // Entries are read straight into Elf64_Sym, so another entry size leaves every name empty.
  if (symbols == nullptr || symbols->entry_size != sizeof(Elf64_Sym)) return names;
  const Section* strings = file.section_at(symbols->link);
  if (strings == nullptr || strings->type != SHT_STRTAB) return names;

  // Sorting indices instead of addresses keeps the results in the caller's order, duplicates
  // included.
  std::vector<std::size_t> order(addresses.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return addresses[a] < addresses[b]; });
  std::vector<Best> best(addresses.size());

  SectionReader reader(file, *symbols);
  std::vector<Elf64_Sym> batch(kSymbolsPerRead);
  std::uint64_t left = reader.size() / sizeof(Elf64_Sym);
  while (left > 0 && reader.ok()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, batch.size()));
    if (!reader.read(batch.data(), n * sizeof(Elf64_Sym))) break;
    left -= n;
    for (std::size_t k = 0; k < n; ++k) {
      const Elf64_Sym& sym = batch[k];
      const unsigned type = ELF64_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_size == 0) continue;
      auto it = std::lower_bound(order.begin(), order.end(), sym.st_value,
                                 [&](std::size_t i, std::uint64_t value) { return addresses[i] < value; });
      // The search starts at or above st_value, so the subtraction cannot wrap. With addresses
      // 0x1010 and 0x1050, a symbol at 0x1000 of size 0x40 takes the first (0x10 < 0x40) and stops
      // at the second.
      for (; it != order.end() && addresses[*it] - sym.st_value < sym.st_size; ++it) {
        Best& b = best[*it];
        // Of symbols that overlap (aliases, a function inside a larger one), the smallest holds
        // the address most precisely.
        if (b.size == 0 || sym.st_size < b.size) b = {sym.st_size, sym.st_name};
      }
    }
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (best[i].size != 0) names[i] = demangle(name_at(file, *strings, best[i].name));
  }
  return names;
}

}  // namespace tally_agent::platform::elf
