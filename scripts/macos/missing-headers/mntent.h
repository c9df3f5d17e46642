// Not on macOS: shadows the system's header in the portability check.
#error "<mntent.h> is not on macOS: a call that needs it belongs in lib/base/base/os.cpp, under a feature check"
