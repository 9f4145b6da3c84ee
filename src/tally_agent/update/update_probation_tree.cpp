// The program-tree fingerprint that a signed release binds.
#include <algorithm>

#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/update/update_probation.hpp"

namespace tally_agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct TreeFile {
  std::vector<std::string> folded;  // the path's components in lower case: the order
  std::string path;                 // relative, "/" separators
  fs::path absolute;
};

// Matches any component of the path, so a file named `.git` is left out as well as the folder, and
// `lib/.git/HEAD` as well as `.git/HEAD`.
bool in_git_folder(const fs::path& relative) {
  return std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".git"; });
}

}  // namespace

std::optional<std::string> program_tree_sha256(const fs::path& program_dir) {
  std::vector<TreeFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(program_dir, ec);
  if (ec) return std::nullopt;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path relative = it->path().lexically_relative(program_dir);
    if (in_git_folder(relative)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    // Depth 0 is the program folder itself: `unins000.exe` there is left out, while
    // `lib/unins000.exe` is hashed.
    if (it.depth() == 0 && ascii_lower(relative.filename().string()).starts_with("unins")) continue;
    TreeFile file{{}, relative.generic_string(), it->path()};
    for (const auto& part : relative) file.folded.push_back(ascii_lower(part.string()));
    files.push_back(std::move(file));
  }
  // A failed increment turns the iterator into the end, so the loop stops as if finished; this
  // check keeps a partial list from being hashed.
  if (ec) return std::nullopt;
  std::sort(files.begin(), files.end(), [](const TreeFile& a, const TreeFile& b) {
    // Compared component by component, `a/x` comes before `a-b/x`; a plain string compare would
    // reverse them, as '-' sorts below '/'. Paths that differ only in case, such as `A.txt` and
    // `a.txt`, tie here and fall to the exact path, so the order never depends on the walk.
    if (a.folded != b.folded) return a.folded < b.folded;
    return a.path < b.path;
  });
  json list = json::array();
  for (const auto& file : files) {
    const auto digest = sha256_file(file.absolute);
    if (!digest) return std::nullopt;
    list.push_back(json{{"path", file.path}, {"sha256", digest->sha256}, {"size", digest->size}});
  }
  return sha256_hex(json_text::sorted_ascii(list));
}

}  // namespace tally_agent
