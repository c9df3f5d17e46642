// Numbered backups of the run's files, as "NAME.~N~": the last run's record
// or list is kept beside the new one, never overwritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// N of a name "<base>.~N~", or 0 when `name` is no backup of `base`.
unsigned long BackupNumber(std::string_view name, std::string_view base);

// The numbers N of the backups of `base` in the working directory, ascending.
std::vector<unsigned long> BackupNumbers(std::string_view base);

// The highest N of the backups of `base` in the working directory, or 0.
unsigned long HighestBackup(std::string_view base);

// "<base>.~N~".
std::string BackupName(std::string_view base, unsigned long n);

}  // namespace tarnwell
