// Numbered backups.
#include "backups.h"

#include <dirent.h>

#include <algorithm>

namespace tarnwell {

unsigned long BackupNumber(std::string_view name, std::string_view base) {
  if (name.size() < base.size() + 4 || !name.starts_with(base) ||
      name.substr(base.size(), 2) != ".~" || !name.ends_with('~')) {
    return 0;
  }
  const std::string_view digits = name.substr(base.size() + 2, name.size() - base.size() - 3);
  if (digits.size() > 9 || digits.front() == '0') return 0;
  unsigned long n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

unsigned long HighestBackup(std::string_view base) {
  unsigned long highest = 0;
  DIR* dir = ::opendir(".");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    highest = std::max(highest, BackupNumber(entry->d_name, base));
  }
  ::closedir(dir);
  return highest;
}

std::string BackupName(std::string_view base, unsigned long n) {
  std::string name(base);
  name += ".~";
  name += std::to_string(n);
  name += '~';
  return name;
}

}  // namespace tarnwell
