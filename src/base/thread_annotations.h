#pragma once

// Clang's thread-safety analysis (-Wthread-safety): which lock guards which
// data, and which functions need it held. Other compilers ignore the marks.
#if defined(__clang__)
#define QUORBIT_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUORBIT_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) QUORBIT_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY QUORBIT_THREAD_ATTRIBUTE(scoped_lockable)
// Data read and written only while the lock is held.
#define GUARDED_BY(x) QUORBIT_THREAD_ATTRIBUTE(guarded_by(x))
// The data a pointer points to is read and written only while the lock is held.
#define PT_GUARDED_BY(x) QUORBIT_THREAD_ATTRIBUTE(pt_guarded_by(x))
// The caller holds the lock.
#define REQUIRES(...) QUORBIT_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define EXCLUDES(...) QUORBIT_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) QUORBIT_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function releases a lock the caller held.
#define RELEASE(...) QUORBIT_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// Returns a reference to the given lock.
#define RETURN_CAPABILITY(x) QUORBIT_THREAD_ATTRIBUTE(lock_returned(x))
