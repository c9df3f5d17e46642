// The calls on which the systems the program is built for (Linux, macOS)
// differ: every other file uses these, and names nothing one of them lacks.
#pragma once

#include <chrono>
#include <cstddef>

namespace base::os {

// A socket closed on exec: the fd, or -1 with errno set.
int OpenSocket(int family, int type, int protocol);

// Takes `sig`, which is blocked and known to be pending, without waiting.
// True when it was taken.
bool TakePendingSignal(int sig);

// Puts what was written to `fd` on stable storage, past the drive's own cache
// where the system has a call for that; 0, or -1 with errno set.
int SyncFile(int fd);

// Whether an errno of SyncFile says that the file cannot be synced at all (a
// pipe, a terminal, a read-only or special file system) rather than that
// its data may be lost.
bool CannotBeSynced(int error);

// Raises the soft limit on open files as far as the hard limit and the
// system allow; a limit that cannot be raised is kept.
void RaiseOpenFilesLimit();

// Keeps the process's memory out of core files and, where the system has a
// way to, from other processes of the same user.
void KeepMemoryPrivate();

// New threads' stacks of `bytes`, and at most `arenas` malloc arenas, where
// the system lets a process choose them; otherwise its defaults stay.
void LimitThreadStacks(std::size_t bytes);
void LimitMallocArenas(int arenas);

// When a TCP connection that dies without a word is found: keepalive probes
// after `idle` without traffic, every `interval`, `probes` of them; and
// sent bytes unacknowledged for `unacknowledged`. Each is set where the
// system has the option, under whatever name it gives it.
struct DeadPathLimits {
  std::chrono::seconds idle;
  std::chrono::seconds interval;
  int probes;
  std::chrono::milliseconds unacknowledged;
};
void WatchForDeadPath(int fd, const DeadPathLimits& limits);

// Whether WatchForDeadPath can set both the keepalive idle time and the
// limit on unacknowledged bytes in this build.
bool FindsDeadPaths();

}  // namespace base::os
