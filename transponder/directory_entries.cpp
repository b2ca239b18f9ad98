/*
 * Lists a directory's names without . and .., sorted as text, so 10 comes before 9; readable tells
 * an empty directory from one that could not be opened.
 */
#include "transponder/directory_entries.h"

#include <dirent.h>

#include <algorithm>
#include <string_view>

namespace transponder {

std::vector<std::string> DirectoryEntries(const std::string& path, bool* readable) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (readable != nullptr) *readable = dir != nullptr;
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace transponder
