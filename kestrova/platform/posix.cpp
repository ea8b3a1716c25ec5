// POSIX parts of the platform layer, shared by Linux and macOS.
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/posix_internal.hpp"
#include "kestrova/platform/system_internal.hpp"

extern char** environ;  // NOLINT: the process environment, declared by POSIX

namespace kestrova::platform {

void throw_last_error(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor on; it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports a failure (a delayed write error shows up here).
  bool close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Clears O_NONBLOCK of a descriptor opened with it (so that its open could not wait): reads
// and writes wait as they would have without it. False when that fails.
bool make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

ssize_t system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

WriteFunction write_function = system_write;

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_error("cannot write " + path.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Starts `program` from the search path with its standard streams on the null device and
// default signal handling. Returns the process id; throws std::system_error.
pid_t spawn_quiet(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), ::environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
  return pid;
}

}  // namespace

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

WriteFunction replace_write_function(WriteFunction function) {
  const WriteFunction previous = write_function;
  write_function = function != nullptr ? function : system_write;
  return previous;
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = spawn_quiet(program, args);
  // A thread of its own reaps the child, so the caller never waits and no zombie stays.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

RunOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  pid_t pid = -1;
  try {
    pid = spawn_quiet(program, args);
  } catch (const std::system_error&) {
    return RunOutcome::not_started;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return RunOutcome::finished;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return RunOutcome::timed_out;
}

std::optional<std::string> env(const std::string& name) {
  // The environment is read, never changed, by the programs' threads.
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  struct passwd pwd {};
  struct passwd* result = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &pwd, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  throw std::system_error(ENOENT, std::generic_category(), "cannot find the home folder");
}

bool windows_ui_language_is_german() { return false; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::vector<std::string> program_arguments(int argc, char** argv) {
  return arguments_of(argc, argv);
}

bool is_console(int /*fd*/) { return false; }

bool write_console(int /*fd*/, std::string_view /*text*/) { return false; }

std::optional<std::string> ctype_locale_name() {
  // The programs call setlocale(LC_CTYPE, "") at start, so this is the user's setting.
  const char* name = std::setlocale(LC_CTYPE, nullptr);  // NOLINT(concurrency-mt-unsafe)
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> registry_read_value(const std::string& /*value_name*/) {
  return std::nullopt;
}

void registry_write_value(const std::string& /*value_name*/, const std::string& /*value*/) {}

void create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) throw_last_error("cannot create folder " + current.string());
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) throw_last_error("cannot examine " + current.string());
    if (!S_ISDIR(st.st_mode)) {
      throw std::system_error(ENOTDIR, std::generic_category(),
                              "cannot create folder " + current.string());
    }
  }
}

void restrict_to_owner(const std::filesystem::path& path) {
  // Changed through a descriptor of the file itself: O_NOFOLLOW leaves a link alone, and
  // O_NONBLOCK keeps a FIFO in its place from blocking the open.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0077) == 0) return;
  // Best effort: a start that cannot change the mode still works, as it does in a data
  // directory that it may only read.
  static_cast<void>(::fchmod(fd.get(), 0600));
}

// The advisory lock of the folder, held while its descriptor is open.
WritersLock::WritersLock(const std::filesystem::path& file) : folder_(folder_of(file)) {
  Fd fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_last_error("cannot open folder " + folder_.string());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw_last_error("cannot lock folder " + folder_.string());
  }
  handle_ = fd.release();
}

WritersLock::~WritersLock() { ::close(static_cast<int>(handle_)); }

void write_replacement(const WritersLock& lock, const std::filesystem::path& path,
                       const std::filesystem::path& temp, const std::string& content) {
  {
    // Failures name `path`, the file the caller knows, not its temporary file.
    const std::string failure = "cannot write " + path.string();
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) throw_last_error(failure);
    // open() applies the mode only to a file it creates: a temporary file left behind by an
    // interrupted save, or made by hand, keeps wider permissions unless they are set again.
    if (::fchmod(out.get(), 0600) != 0) throw_last_error(failure);
    write_all(out.get(), content, path);
    if (::fsync(out.get()) != 0) throw_last_error(failure);
    if (!out.close_checked()) throw_last_error(failure);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    throw_last_error("cannot replace " + path.string());
  }
  if (::fsync(static_cast<int>(lock.handle())) != 0) {
    throw_last_error("cannot flush folder " + lock.folder().string());
  }
}

void append_line(const std::filesystem::path& path, const std::string& line) {
  const WritersLock lock(path);
  Fd out(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (out.get() < 0) throw_last_error("cannot open " + path.string());
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) throw_last_error("cannot examine " + path.string());
  const off_t size = st.st_size;
  std::string record;
  if (size > 0) {
    char last = '\n';
    if (::pread(out.get(), &last, 1, size - 1) != 1) {
      throw_last_error("cannot read " + path.string());
    }
    if (last != '\n') record = "\n";  // ends a line cut short, which stays unreadable
  }
  record += line;
  // One write call with O_APPEND puts the whole record at the end.
  const ssize_t n = write_function(out.get(), record.data(), record.size());
  if (n != static_cast<ssize_t>(record.size())) {
    const int error = n < 0 ? errno : ENOSPC;
    // Cut off what went in, so that no partial record is left.
    while (::ftruncate(out.get(), size) != 0 && errno == EINTR) {
    }
    throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
  }
  if (!out.close_checked()) throw_last_error("cannot write " + path.string());
}

std::error_code name_taken_error() { return {EEXIST, std::generic_category()}; }

std::optional<std::intptr_t> create_part(const std::filesystem::path& temp, bool owner_only) {
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    throw_last_error("cannot create " + temp.string());
  }
  // The lock tells cleaners that this file is being written. A cleaner may have taken the file
  // for a left-over between its creation and the lock; then it is gone, and another name is
  // tried.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd, &mine) != 0 || ::stat(temp.c_str(), &named) != 0 || mine.st_ino != named.st_ino ||
      mine.st_dev != named.st_dev) {
    ::close(fd);
    return std::nullopt;
  }
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "cannot protect " + temp.string());
  }
  return fd;
}

void write_to(std::intptr_t handle, std::string_view bytes, const std::filesystem::path& path) {
  write_all(static_cast<int>(handle), bytes, path);
}

bool flush_file(std::intptr_t handle) { return ::fsync(static_cast<int>(handle)) == 0; }

bool rename_part(std::intptr_t /*handle*/, const std::filesystem::path& temp,
                 const std::filesystem::path& target) {
  return ::rename(temp.c_str(), target.c_str()) == 0;
}

// A second name for the file fails where any entry has it, and never follows a link there;
// the temporary name is dropped after.
bool name_part_if_free(std::intptr_t /*handle*/, const std::filesystem::path& temp,
                       const std::filesystem::path& target) {
  if (::link(temp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_last_error("cannot write " + target.string());
  }
  ::unlink(temp.c_str());
  return true;
}

bool close_file(std::intptr_t handle) { return ::close(static_cast<int>(handle)) == 0; }

void discard_part(std::intptr_t handle, const std::filesystem::path& temp) {
  ::unlink(temp.c_str());
  ::close(static_cast<int>(handle));
}

void remove_part_unless_held(const std::filesystem::path& part) {
  const Fd fd(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(part.c_str());
}

FollowedPath follow_links(const std::filesystem::path& path) {
  struct stat st {};
  // Through the system's own links (/dev/stdout to /proc/self/fd/1 to a pipe or a terminal)
  // no name leads to what is opened; such a target is opened by the name it was given.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return {path, PathKind::other};
  }
  std::filesystem::path current = path;
  // 40 links in a row, as Linux allows in one path name, before it counts as a loop.
  for (int link = 0; link <= 40; ++link) {
    // A name that cannot be looked at (no such folder, no permission) is left to the writer,
    // whose failure names it.
    if (::lstat(current.c_str(), &st) != 0) return {current, PathKind::missing};
    if (!S_ISLNK(st.st_mode)) {
      const PathKind kind = S_ISREG(st.st_mode)   ? PathKind::regular
                            : S_ISDIR(st.st_mode) ? PathKind::folder
                                                  : PathKind::other;
      return {current, kind};
    }
    const std::filesystem::path target = std::filesystem::read_symlink(current);
    // A relative link is read from the folder that holds it.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  throw std::system_error(ELOOP, std::generic_category(), "cannot follow " + path.string());
}

StreamFile::StreamFile(std::filesystem::path path) : path_(std::move(path)) {
  // A FIFO opened for writing without O_NONBLOCK waits for a reader, and a signal does not
  // cut that wait short: so it is opened without waiting, and the wait for a reader is one
  // that a request to stop ends.
  int fd = -1;
  for (;;) {
    fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ENXIO) throw_last_error("cannot open " + path_.string());
    if (wait_stop_wakeup(std::chrono::milliseconds(100))) {
      throw std::system_error(EINTR, std::generic_category(),
                              "stopped while waiting for a reader of " + path_.string());
    }
  }
  Fd opened(fd);
  // Writes wait for a slow reader.
  if (!make_blocking(fd)) throw_last_error("cannot open " + path_.string());
#ifdef F_SETNOSIGPIPE
  // A write after the reader has gone fails with EPIPE and raises no signal (macOS).
  static_cast<void>(::fcntl(fd, F_SETNOSIGPIPE, 1));
#endif
  handle_ = fd;
  opened.release();
}

namespace {

#ifndef F_SETNOSIGPIPE
// Holds SIGPIPE back in this thread while it lives, so that a write to a FIFO or pipe whose
// reader has gone fails with EPIPE, to be reported, instead of ending the process without a
// word. The signal that such a write raised (Linux raises it at the writing thread) is taken
// before the thread's mask is given back; one that was pending before is left.
class HeldBrokenPipe {
 public:
  HeldBrokenPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    pending_before_ = pipe_pending();
  }
  HeldBrokenPipe(const HeldBrokenPipe&) = delete;
  HeldBrokenPipe& operator=(const HeldBrokenPipe&) = delete;
  ~HeldBrokenPipe() {
    int taken = 0;
    // Pending, the signal is taken at once: sigwait does not wait here.
    if (!pending_before_ && pipe_pending()) ::sigwait(&pipe_, &taken);
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  static bool pipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t pipe_{};
  sigset_t before_{};
  bool pending_before_ = false;
};
#endif

}  // namespace

void StreamFile::write(std::string_view bytes) {
#ifndef F_SETNOSIGPIPE
  const HeldBrokenPipe held;
#endif
  write_all(static_cast<int>(handle_), bytes, path_);
}

StreamFile::~StreamFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void StreamFile::close() {
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) throw_last_error("cannot write " + path_.string());
}

FileReader::FileReader(std::filesystem::path path) : path_(std::move(path)) {
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer, and a signal does not
  // cut that wait short. So it is opened without waiting and refused by its kind.
  int fd = -1;
  do {
    fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  struct stat st {};
  if (fd < 0) {
    // A socket cannot be opened at all; it is refused by its kind, as the others are.
    const int error = errno;
    if (error == ENXIO && ::stat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      throw std::system_error(not_regular_file_error(), "cannot read " + path_.string());
    }
    throw std::system_error(error, std::generic_category(), "cannot open " + path_.string());
  }
  Fd opened(fd);
  if (::fstat(fd, &st) != 0) throw_last_error("cannot examine " + path_.string());
  if (S_ISDIR(st.st_mode)) {
    throw std::system_error(EISDIR, std::generic_category(), "cannot read " + path_.string());
  }
  if (!S_ISREG(st.st_mode)) {
    throw std::system_error(not_regular_file_error(), "cannot read " + path_.string());
  }
  if (!make_blocking(fd)) throw_last_error("cannot open " + path_.string());
  handle_ = opened.release();
}

FileReader::~FileReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::uint64_t FileReader::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    throw_last_error("cannot examine " + path_.string());
  }
  return static_cast<std::uint64_t>(st.st_size);
}

void FileReader::seek(std::uint64_t offset) {
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    throw_last_error("cannot read " + path_.string());
  }
}

std::size_t FileReader::read(char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_error("cannot read " + path_.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

SystemDescription describe_system() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return {names.sysname, names.release, names.version, names.machine};
}

std::tm local_time(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

const char* native_line_end() { return "\n"; }

std::optional<std::intptr_t> lock_file_exclusive(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  int rc = -1;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
  }
  return fd;
}

void unlock_file(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

std::optional<std::intptr_t> create_instance_mutex(const std::wstring&) {
  throw std::logic_error("named mutexes exist only on Windows");
}

void close_instance_mutex(std::intptr_t) {}

void* load_module(const std::filesystem::path& path, std::string& error) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* message = ::dlerror();  // NOLINT(concurrency-mt-unsafe): per thread in glibc
    error = message != nullptr ? message : "cannot load " + path.string();
  }
  return module;
}

void* module_symbol(void* module, const char* name) { return ::dlsym(module, name); }

}  // namespace kestrova::platform
