// The run's files in a directory that other users can write to (sticky and
// world-writable, as /tmp): never opened through a link, never taken over
// from another user, as Linux's protected_symlinks and protected_regular
// would have it where they are not enabled.
#pragma once

#include <optional>
#include <string>

namespace tarnwell {

// Whether the working directory is sticky and writable by every user.
bool InSharedDirectory();

// Why `name` in the working directory must not be opened or replaced by this
// run, or nothing: in a shared directory, a symbolic link or a file that
// belongs to neither this user nor the directory's owner.
std::optional<std::string> RefusedInSharedDirectory(const std::string& name);

// Syncs a directory, so that a file just created or renamed in it survives a
// power loss. Best effort: some file systems cannot.
void SyncDirectory(const char* path);

}  // namespace tarnwell
