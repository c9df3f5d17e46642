// Checks for files in shared directories, and directory syncs.
#include "shared_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os.h"
#include "file_io.h"

namespace tarnwell {

// A directory that cannot be examined counts as not shared; it must be both sticky and writable by
// every user, since either bit alone does not qualify.
bool InSharedDirectory() {
  struct stat dir = {};
  return ::stat(".", &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
}

std::optional<std::string> RefusedInSharedDirectory(const std::string& name) {
  struct stat dir = {};
  // Outside a shared directory nothing is refused, so the file checks below run only for a sticky,
  // world-writable working directory.
  if (::stat(".", &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0) {
    return std::nullopt;
  }
  struct stat file = {};
  // lstat examines a link itself, not what it points to, so the link check below can see it.
  if (::lstat(name.c_str(), &file) != 0) return std::nullopt;  // not there: created O_EXCL
  const uid_t me = ::geteuid();
  if (S_ISLNK(file.st_mode)) {
    return name +
           " is a symbolic link in a directory that other users can write to; "
           "it is not followed: remove it, or run from a directory of your own";
  }
  // A file owned by the directory's owner passes as well as one of this user, so a file the owner
  // of a shared directory made is not refused.
  if (file.st_uid != me && file.st_uid != dir.st_uid) {
    return name + " belongs to another user (uid " + std::to_string(file.st_uid) +
           ") in a directory that other users can write to: remove it, or run from a "
           "directory of your own";
  }
  return std::nullopt;
}

// A directory that cannot be opened is skipped silently, and the sync's own result is not checked.
void SyncDirectory(const char* path) {
  const int fd = OpenFile(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  base::os::SyncFile(fd);
  ::close(fd);
}

}  // namespace tarnwell
