// Clang's thread-safety annotations, and a mutex and a lock that carry them, so that the
// compiler checks which lock guards which member (clang with -Wthread-safety, which
// scripts/check_tidy.sh turns on for the Linux and the Windows files). Other compilers see
// empty macros around a std::mutex.
//
// In the platform layer, the one below all others, because every layer holds mutexes: the
// core, the tray and the tray's facility modules (which link none of the project's libraries
// but may include this header, which needs none), and the tools and tests beside them. The
// types are kestrova::Mutex and kestrova::MutexLock wherever they are used.
#pragma once

#include <chrono>
#include <condition_variable>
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
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard does, and waits on a condition variable
// with it, as std::unique_lock does. To the analysis the mutex is held for the whole scope,
// also across a wait, which releases it only until the wait returns. A predicate that reads
// guarded members says so: [this]() KESTROVA_REQUIRES(mutex_) { return stopping_; } (the
// analysis sees a lambda as a function of its own, which the wait calls with the mutex held).
class KESTROVA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KESTROVA_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() KESTROVA_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `condition` until `done()` holds (std::condition_variable::wait).
  template <typename Predicate>
  void wait(std::condition_variable& condition, Predicate done) {
    condition.wait(lock_, done);
  }
  // The same for at most `timeout`; the last value of `done()`.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::condition_variable& condition,
                const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
    return condition.wait_for(lock_, timeout, done);
  }

  // Lets the mutex go within the scope, and takes it again.
  void unlock() KESTROVA_RELEASE() { lock_.unlock(); }
  void lock() KESTROVA_ACQUIRE() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kestrova
