// The function names of a module's symbol table for the thread dump: the symbol that holds each
// address, demangled. The table is read in small pieces (elf_file_posix.hpp), so nothing of it
// stays in memory. Free functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/elf_file_posix.hpp"

namespace tally_agent::platform::elf {

// For each link-time address, the demangled name of the function symbol that holds it, from the
// full symbol table or else the dynamic one; "" where no symbol holds the address.
std::vector<std::string> function_names(const ElfFile& file, const std::vector<std::uint64_t>& addresses);

// A C++ symbol's readable name; the name itself when it is not a mangled C++ name.
std::string demangle(const std::string& name);

}  // namespace tally_agent::platform::elf
