// The one interface between the portable code and the operating system.
//
// What is the same on every system is in common.cpp: the reading of files and the rules of
// replaced files (the names of temporary files, the steps of a replacement, the clean-up of
// left-overs), over the system calls that system_internal.hpp asks of each system's own file,
// chosen by CMake:
//   posix.cpp   - everything shared by Linux and macOS (environment, home folder, files)
//   linux.cpp   - Linux specifics (data-directory root by XDG rules)
//   macos.cpp   - macOS specifics
//   windows.cpp - Windows (LOCALAPPDATA, registry, UI language)
// Logic files never test the system with the preprocessor; they call these functions.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrova::platform {

// The value of an environment variable, or absent when it is not set.
std::optional<std::string> env(const std::string& name);

// The user's home folder: HOME when set and not empty, else the password database.
std::filesystem::path home_dir();

// The folder under which the system keeps per-user application state:
// XDG_STATE_HOME (only when absolute) or ~/.local/state on Linux,
// ~/Library/Application Support on macOS, LOCALAPPDATA or ~/AppData/Local on Windows.
std::filesystem::path data_root();

// Name of the running system as the coordination server knows it ("Linux", "Windows",
// "Darwin").
std::string system_name();

// What the system tells about itself: POSIX uname's system name, release, version and
// machine; on Windows "Windows", the release ("10", "11"), the version number
// (major.minor.build) and the processor architecture. Values it cannot tell are empty.
struct SystemDescription {
  std::string name;
  std::string release;
  std::string version;
  std::string machine;
};
SystemDescription describe_system();

// The family of the running system, which decides the system-specific keys of the system
// information record.
enum class SystemFamily { linux_kernel, macos, windows, other };
SystemFamily system_family();

// The macOS product version, e.g. "14.4.1"; empty elsewhere or when it cannot be read.
std::string macos_product_version();

// True on Windows when the user's default UI language is German (primary language 7).
// Always false elsewhere.
bool windows_ui_language_is_german();

// Name of the locale that the process has for the character-type category,
// e.g. "de_DE.UTF-8"; absent or "C"/"POSIX" when none is set.
std::optional<std::string> ctype_locale_name();

// The per-user registry key Software\<maker>\Kestrova on Windows (<maker> the build's
// MAKER_NAME, as in the data folder): reads one string value, absent when it does not
// exist, on any failure and on other systems.
std::optional<std::string> registry_read_value(const std::string& value_name);
// Creates or opens the key and sets a string value; failures are ignored. Does nothing on
// other systems.
void registry_write_value(const std::string& value_name, const std::string& value);

// Creates `dir` and every missing parent, each new level readable by the owner only.
// Throws std::system_error when a level cannot be created or is not a folder.
void create_private_directories(const std::filesystem::path& dir);

// Makes the regular file at `path` readable and writable by its owner only (0600) when its
// group or others have any access to it (a restored backup, a chmod by hand), without
// writing it: content and modification time stay. A symbolic link in its place, any other
// kind of file, a missing one and a failure (another owner, a read-only file system) are
// left as they are. Does nothing on Windows, whose profile folders are private already.
void restrict_to_owner(const std::filesystem::path& path);

// Replaces `path` with `content` in one step, safe against a crash at any moment and
// against other processes doing the same: the content is written to `temp` (created
// readable and writable by the owner only), flushed to disk, renamed over `path`, and the
// folder is flushed after it. Writers of the same folder are serialised by an advisory
// lock on the folder. Throws std::system_error on failure, naming `path` (never `temp`);
// `path` then keeps its content.
void replace_file_atomically(const std::filesystem::path& path, const std::filesystem::path& temp,
                             const std::string& content);

// Like replace_file_atomically, but the content is made under the folder's lock from what
// `path` holds then (absent when it does not exist; read as read_file_if_exists reads it, at
// most `max_bytes`): `make` returns the new content, or nothing to leave the file as it is.
// Returns whether the file was replaced. `make` runs under the folder's lock and must not
// take it again (no saves, no appends).
bool update_file_atomically(
    const std::filesystem::path& path, const std::filesystem::path& temp, std::size_t max_bytes,
    const std::function<std::optional<std::string>(const std::optional<std::string>&)>& make);

// Appends `line` (which ends with a line feed) to `path` in one write, creating the file
// readable and writable by the owner only when missing. Appenders of the folder are
// serialised by the folder's lock. When the file's last byte is no line feed (a line cut
// short by a crash), a line feed goes before `line`, so that it never joins that piece.
// A write that fails or stops short is undone (the file is cut back to its size before),
// so that no piece of `line` is left to swallow the next record. Throws std::system_error.
void append_line(const std::filesystem::path& path, const std::string& line);

// Whether a replaced file must outlast a crash of the whole system. A `kept` file reaches
// the disk before it takes its name, so that such a crash leaves the old content or the new
// one. A `rebuilt` file (made again from other files each time it is needed, like the
// history pages) is renamed without that wait: after a crash of the system it may be empty
// until it is made again, and writing hundreds of them does not wait for the disk each time.
// Its commit also leaves the folder's left-over temporary files alone: the writer of such a
// set calls remove_abandoned_parts once after it (one look at the folder instead of one per
// file, which grew with the square of the number of pages).
enum class Durability { kept, rebuilt };

// A file written from the start that replaces `path` in one step when it is committed: the
// bytes go to a new temporary file beside `path` (named "." + file name + "." + random
// letters + ".part", so that nothing takes it for the file itself), which is flushed (see
// Durability) and renamed over `path`. `owner_only` creates it readable and writable by the owner
// only, otherwise with the mode that the umask leaves of 0666. Temporary files of `path` left by a
// writer that was killed are removed after a commit; the writer holds a lock on its own file, so
// one that is still writing keeps its file. Dropped without a commit, the temporary file is removed
// and `path` keeps its content. Throws std::system_error, whose message names `path`: the
// temporary file is no name that its caller knows.
class ReplacementFile {
 public:
  ReplacementFile(std::filesystem::path path, bool owner_only,
                  Durability durability = Durability::kept);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  const std::filesystem::path& temp_path() const { return temp_; }
  // Writes all of `bytes`; throws std::system_error.
  void write(std::string_view bytes);
  // Flushes, closes and renames the temporary file over `path`.
  void commit();
  // The same, but only when nothing of the name `path` exists: an entry there (any kind of
  // file, a symbolic link also when it leads nowhere, which is not followed) is left as it
  // is, the temporary file is removed and the result is false. Safe against another writer
  // creating `path` at the same moment. Throws std::system_error.
  bool commit_if_absent();

 private:
  void finish_commit();

  std::filesystem::path path_;
  std::filesystem::path temp_;
  std::intptr_t handle_ = -1;
  Durability durability_;
};

// Removes the temporary files of ReplacementFile in `folder` that were left by writers that
// were killed; one still being written keeps its file. `name_prefix` limits it to targets
// whose names begin with it (every target when empty).
void remove_abandoned_parts(const std::filesystem::path& folder, std::string_view name_prefix = {});

// What a path leads to once its symbolic links are followed.
enum class PathKind {
  missing,  // nothing there (yet)
  regular,  // a regular file
  folder,
  other,  // a FIFO, a device, a socket: nothing that could be replaced
};
struct FollowedPath {
  std::filesystem::path path;
  PathKind kind;
};
// Follows the symbolic links of `path` to the name that the last of them leads to, also where
// nothing exists yet (a dangling link); `path` itself when it is no link. A path that leads to
// something other than a regular file or folder (such as /dev/stdout, through the system's own
// links to a pipe or a terminal) comes back unchanged, to be opened as it is. Throws
// std::system_error for a loop of links.
FollowedPath follow_links(const std::filesystem::path& path);

// An existing file that is no regular file (a FIFO, a character device), written straight as
// it is: nothing is created, replaced or cut. Opening a FIFO waits for its reader. Throws
// std::system_error.
class StreamFile {
 public:
  explicit StreamFile(std::filesystem::path path);
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  ~StreamFile();

  // Writes all of `bytes`; throws std::system_error. A FIFO or pipe whose reader has gone
  // fails the write (EPIPE) instead of ending the process by SIGPIPE, which stays as it was
  // for every other write (standard output's reader that leaves still ends it quietly).
  void write(std::string_view bytes);
  // Closes it; throws std::system_error when a delayed write fails.
  void close();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

// Where the standard streams have been closed by the caller, opens the null device in
// their place in the direction that makes every use fail (standard output and error for
// reading, standard input for writing). So no file opened later takes their number and
// receives output meant for them, and a write to a closed standard output fails.
void guard_standard_streams();

// --- Reading files

// The error of a reading refused because its path leads to a FIFO, a device, a socket or
// another kind of file that is no regular file (a folder is EISDIR): "not a regular file".
std::error_code not_regular_file_error();

// A regular file opened for reading, closed when destroyed. Opening never waits, and only a
// regular file is taken, also behind symbolic links: a FIFO would wait in open() for a writer
// (a wait that no signal but SIGKILL ends) and a device such as /dev/zero never ends. Throws
// std::system_error naming the file: EISDIR for a folder, not_regular_file_error() for the
// other kinds, the system's error when it cannot be opened, examined or read.
class FileReader {
 public:
  explicit FileReader(std::filesystem::path path);
  FileReader(FileReader&& other) noexcept
      : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // The file's size now.
  std::uint64_t size() const;
  // Goes to byte `offset` from the start.
  void seek(std::uint64_t offset);
  // Reads `size` bytes into `buffer`, fewer only at the end of the file; returns how many.
  std::size_t read(char* buffer, std::size_t size);

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

// Reads a whole regular file (FileReader) of at most `max_bytes` bytes. Throws
// std::system_error as FileReader does, and with std::errc::file_too_large for a longer file.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same, absent when nothing of that name exists.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::size_t max_bytes);

// The broken-down local time of `t` in the system's time zone (thread-safe).
std::tm local_time(std::time_t t);

// Reads the text of a JSON number in [first, last) as the nearest double, as std::from_chars
// does: `ptr` after the number; result_out_of_range, `value` unchanged, beyond the range of a
// double or too small for one; invalid_argument when no number begins at `first`.
std::from_chars_result read_double(const char* first, const char* last, double& value);

// How a program run by run_program ended.
enum class RunOutcome { finished, not_started, timed_out };

// Starts `program`, found on the search path, directly (no shell) with `args`, its standard
// streams on the null device, and waits for it at most `timeout`; after that it is killed.
// The exit status is not kept.
RunOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout);

// Hands `url` to the desktop's opener (xdg-open on Linux, open on macOS, the shell's open
// verb on Windows) without waiting for it. Throws std::invalid_argument for a text that
// begins with "-" (it would read as an option) and std::system_error when the opener cannot
// be started.
void open_url(const std::string& url);

// A connected TCP socket, closed when destroyed (posix_socket.cpp, windows_socket.cpp).
// Move-only.
class TcpConnection {
 public:
  TcpConnection() = default;
  explicit TcpConnection(std::intptr_t handle) : handle_(handle) {}
  TcpConnection(TcpConnection&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection() { close(); }

  explicit operator bool() const { return handle_ != -1; }
  // Reads what has arrived, at most `size` bytes, waiting at most `timeout` for the first
  // of them. Returns the count, 0 at the end of the stream. Throws std::system_error on a
  // failure and when the wait ends without data.
  std::size_t receive(char* buffer, std::size_t size, std::chrono::milliseconds timeout);
  // Waits at most `timeout` until something can be read: data, the end of the stream or a
  // failure (which receive then reports). False when nothing came in time or a signal cut
  // the wait short. Throws std::system_error when the wait itself fails.
  bool wait_for_data(std::chrono::milliseconds timeout);
  // Sends all of `data`; a peer that takes nothing for 30 seconds fails it. Throws
  // std::system_error.
  void send_all(std::string_view data);
  void close();

 private:
  std::intptr_t handle_ = -1;
};

// A TCP listener on 127.0.0.1 at a free port that the system chose. Throws
// std::system_error when it cannot be set up.
class LoopbackListener {
 public:
  LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { close(); }

  std::uint16_t port() const { return port_; }
  // Waits at most `timeout` for a connection. Returns an empty connection when none came
  // in time, or when a signal cut the wait short. Throws std::system_error.
  TcpConnection accept(std::chrono::milliseconds timeout);
  // Stops listening; later connection attempts are refused.
  void close();

 private:
  std::intptr_t handle_ = -1;
  std::uint16_t port_ = 0;
};

// --- The stop wake-up: one per process, set when the process is asked to stop (a signal, the
// tray's Quit), so that waits and transfers learn of it at once instead of looking at a flag
// at short steps. posix_stop.cpp: a self-pipe; windows_stop.cpp: a manual-reset event.

// Makes it ready; the first call does the work. Call it before a signal handler may set it.
// Throws std::system_error when it cannot be made.
void prepare_stop_wakeup();
// Sets it, which wakes every wait for it; it stays set until cleared. Safe in a signal
// handler and from any thread. Does nothing before prepare_stop_wakeup.
void set_stop_wakeup() noexcept;
// Clears it again (tests only).
void clear_stop_wakeup();
// Waits until it is set or `timeout` has passed; true when it is set. Prepares it first.
bool wait_stop_wakeup(std::chrono::milliseconds timeout);
// A descriptor that a poll()-style wait (the transfer library's, an event loop's) can watch:
// readable while the wake-up is set. -1 where the system has none (Windows): such waiters
// look at their flag in short steps instead. Prepares it first.
int stop_wakeup_descriptor();
// What an event loop can wait on for it: that descriptor on POSIX systems, the handle of an
// event object that is signalled while the wake-up is set on Windows. Prepares it first.
std::intptr_t stop_wakeup_waitable();
// Ends the process the way an unhandled termination request (SIGTERM) does, after flushing
// the standard C streams, so that its parent sees the request carried out: a shell shows
// status 143, a service manager a clean stop. Returns where the system has no such signal
// (Windows).
void end_as_terminated();

// --- The tray's single-instance lock and its program files

// Opens `path` for reading and appending as raw bytes (created when missing, never
// truncated), close-on-exec so that no child started later keeps it, and takes an exclusive
// advisory lock on it without waiting. Returns the open handle, or nothing when another
// process holds the lock (the file is closed again). Throws std::system_error for every other
// failure.
std::optional<std::intptr_t> lock_file_exclusive(const std::filesystem::path& path);
// Unlocks and closes a handle from lock_file_exclusive.
void unlock_file(std::intptr_t handle);

// Windows: creates the named kernel mutex (no security attributes, not owned) and returns
// its handle, or nothing when it existed already (the new handle is closed). Throws
// std::system_error with the error code and "CreateMutexW failed" when no handle came.
// Elsewhere it throws std::logic_error.
std::optional<std::intptr_t> create_instance_mutex(const std::wstring& name);
void close_instance_mutex(std::intptr_t handle);

// The absolute path of the running program file, symbolic links resolved.
std::filesystem::path executable_path();

// Whether the process's standard error is a terminal (a person is watching it).
bool stderr_is_terminal();

// --- Text at the doors of the process: its arguments, file names and console windows

// The program's arguments after its name, as UTF-8. POSIX systems hand them over as the
// bytes the caller gave (`argv`). On Windows `argv` holds them in the ANSI code page, which
// silently puts a near letter or "?" for every character it lacks ("Łódź" becomes "Lódz"),
// so they are taken from the wide command line instead, split by the system's rules
// (CommandLineToArgvW), and converted once here.
std::vector<std::string> program_arguments(int argc, char** argv);

// The path that the UTF-8 text `text` names. Text from outside (an argument) becomes a path
// through here: on Windows, where a path is UTF-16, std::filesystem reads a narrow string in
// the C runtime's code page (though its string() gives UTF-8 back); elsewhere a path is the
// bytes of the text.
std::filesystem::path path_from_utf8(std::string_view text);

// Whether the standard stream `fd` (1 for output, 2 for error) writes to a console window
// of Windows. A console shows bytes in its own code page (850 or 437 in Western Europe, not
// UTF-8), so text for it goes through write_console. Always false elsewhere, where a
// terminal takes the bytes of UTF-8 text.
bool is_console(int fd);

// Writes the UTF-8 text `text` to the console of the standard stream `fd` as UTF-16 (each
// line feed as CR LF, as the C runtime writes text), so that it shows as written whatever
// the console's code page. `text` should end on a whole character: a cut one shows as
// U+FFFD. False when the console did not take all of it, and on other systems.
bool write_console(int fd, std::string_view text);

// A shared module loaded at run time (dlopen / LoadLibrary). `load_module` returns nullptr
// and sets `error` when the module or one of its libraries is missing.
void* load_module(const std::filesystem::path& path, std::string& error);
void* module_symbol(void* module, const char* name);

// The HTTP transfer library that the first transfer loads with load_module: "libcurl.so.4",
// found by the dynamic loader's search, on Linux; the system's /usr/lib/libcurl.4.dylib on
// macOS. Windows has none: its transfers go through WinHTTP, a part of the system.
std::filesystem::path http_library_path();

// The file name of the tray's facility module on this system: "libkestrova_tray_qt.so" on
// Linux, "libkestrova_tray_qt.dylib" on macOS, "kestrova_tray_win32.dll" on Windows.
const char* tray_module_file_name();

// The native line end of text files ("\r\n" on Windows, "\n" elsewhere).
const char* native_line_end();

}  // namespace kestrova::platform
