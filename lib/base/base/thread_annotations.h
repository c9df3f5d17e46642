// Clang's thread-safety attributes, so that -Wthread-safety checks which lock
// guards which data. Other compilers see nothing.
#pragma once

#if defined(__clang__)
// Under clang each macro below expands to the attribute, and under other compilers to nothing, so
// annotated code builds unchanged everywhere.
#define TARNWELL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNWELL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TARNWELL_THREAD_ANNOTATION(capability(x))
// Marks a type whose constructor acquires and whose destructor releases, as base::MutexLock does.
#define SCOPED_CAPABILITY TARNWELL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TARNWELL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARNWELL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) TARNWELL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARNWELL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller must already hold the named capability, as with CondVar::Wait.
#define REQUIRES(...) TARNWELL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNWELL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TARNWELL_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS TARNWELL_THREAD_ANNOTATION(no_thread_safety_analysis)
