// Not on macOS: shadows the system's header in the portability check.
#error "<sys/signalfd.h> is not on macOS: a call that needs it belongs in lib/base/base/os.cpp, under a feature check"
