// Clang's thread-safety annotations, and a mutex and a lock that carry them, so that the
// compiler checks which lock guards which member (clang with -Wthread-safety, which
// scripts/check_tidy.sh turns on). Other compilers see empty macros around a std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KESTROVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTROVA_THREAD_ANNOTATION(x)
#endif

#define KESTROVA_CAPABILITY(x) KESTROVA_THREAD_ANNOTATION(capability(x))
#define KESTROVA_SCOPED_CAPABILITY KESTROVA_THREAD_ANNOTATION(scoped_lockable)
#define KESTROVA_GUARDED_BY(x) KESTROVA_THREAD_ANNOTATION(guarded_by(x))
#define KESTROVA_REQUIRES(...) KESTROVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KESTROVA_EXCLUDES(...) KESTROVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KESTROVA_ACQUIRE(...) KESTROVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTROVA_RELEASE(...) KESTROVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace kestrova {

// A std::mutex that the analysis knows as a capability.
class KESTROVA_CAPABILITY("mutex") Mutex {
 public:
  void lock() KESTROVA_ACQUIRE() { mutex_.lock(); }
  void unlock() KESTROVA_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard does.
class KESTROVA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KESTROVA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KESTROVA_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kestrova
