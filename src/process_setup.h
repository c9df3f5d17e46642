// Puts the process in a state fit for a long run, before anything else: the
// standard descriptors open, no core file, signals that would kill it mid-run ignored,
// the open-file limit raised, and small reservations for threads and malloc.
#pragma once

namespace tarnwell {

// Opens descriptors 0, 1 and 2 on /dev/null when they are closed, so that no
// file of the run can take their place; makes the process write no core file
// and, on Linux, not dumpable, since its memory holds the secret; ignores SIGPIPE (a reader of
// standard error that quits) and SIGXFSZ (a file-size limit arrives as EFBIG instead); raises the
// soft limit on open files to the hard one; blocks the signal that wakes the reading thread; makes
// new threads' stacks and malloc's arenas small, so the run fits a tight address-space limit; keeps
// a little memory back, freed when an allocation first fails.
void PrepareProcess();

}  // namespace tarnwell
