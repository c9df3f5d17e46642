// Numbered backups.
#include "backups.h"

#include <dirent.h>

#include <algorithm>

namespace tarnwell {

unsigned long BackupNumber(std::string_view name, std::string_view base) {
  // The shortest backup is base + ".~" + one digit + "~", hence base.size() + 4.
  if (name.size() < base.size() + 4 || !name.starts_with(base) ||
      name.substr(base.size(), 2) != ".~" || !name.ends_with('~')) {
    return 0;
  }
  // The digits lie between ".~" and the last '~'. For "result.csv.~12~" (15 chars, base 10), this
  // is substr(12, 2) = "12".
  const std::string_view digits = name.substr(base.size() + 2, name.size() - base.size() - 3);
  // At most nine digits keeps n under 10^9, which fits a 32-bit unsigned long. A leading zero, as
  // in ".~07~", is rejected, so each N has one spelling only.
  if (digits.size() > 9 || digits.front() == '0') return 0;
  unsigned long n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

std::vector<unsigned long> BackupNumbers(std::string_view base) {
  std::vector<unsigned long> numbers;
  DIR* dir = ::opendir(".");
  // An unreadable directory looks the same as one with no backups, so HighestBackup gives 0.
  if (dir == nullptr) return numbers;
  while (const dirent* entry = ::readdir(dir)) {
    // 0 marks a name that is no backup, so ".", "..", the base itself and other files drop out.
    if (const unsigned long n = BackupNumber(entry->d_name, base)) numbers.push_back(n);
  }
  ::closedir(dir);
  // readdir returns entries in no set order.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

unsigned long HighestBackup(std::string_view base) {
  const std::vector<unsigned long> numbers = BackupNumbers(base);
  return numbers.empty() ? 0 : numbers.back();
}

std::string BackupName(std::string_view base, unsigned long n) {
  std::string name(base);
  name += ".~";
  name += std::to_string(n);
  name += '~';
  return name;
}

}  // namespace tarnwell
