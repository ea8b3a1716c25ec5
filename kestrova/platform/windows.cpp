// Windows parts of the platform layer. Built only on Windows.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/system_internal.hpp"
#include "kestrova/platform/windows_handle.hpp"
#include "kestrova/platform/windows_text.hpp"

namespace kestrova::platform {

void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

namespace {

// The per-user key of the programs' values, named by the maker as the data folder is.
std::wstring registry_key() { return L"Software\\" + widen(build::MAKER_NAME) + L"\\Kestrova"; }

// The system's own description of the error `code` with its number, e.g. "The specified
// module could not be found. (error 126)".
std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  const std::string number = "(error " + std::to_string(code) + ")";
  return message.empty() ? number : narrow(message) + " " + number;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

void write_all(HANDLE h, std::string_view data, const std::filesystem::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    if (!WriteFile(h, p, chunk, &written, nullptr))
      throw_last_error("cannot write " + path.string());
    p += written;
    left -= written;
  }
}

}  // namespace

std::optional<std::string> env(const std::string& name) {
  const std::wstring wname = widen(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD m = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(m);
  return narrow(value);
}

std::filesystem::path home_dir() {
  if (auto profile = env("USERPROFILE"); profile && !profile->empty()) {
    return std::filesystem::path(widen(*profile));
  }
  auto drive = env("HOMEDRIVE");
  auto path = env("HOMEPATH");
  if (drive && path) return std::filesystem::path(widen(*drive + *path));
  throw std::system_error(ERROR_PATH_NOT_FOUND, std::system_category(),
                          "cannot find the home folder");
}

std::filesystem::path data_root() {
  // An empty LOCALAPPDATA is treated like a missing one.
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) {
    return std::filesystem::path(widen(*local));
  }
  return home_dir() / "AppData" / "Local";
}

std::string system_name() { return "Windows"; }

SystemDescription describe_system() {
  SystemDescription d;
  d.name = "Windows";
  // RtlGetVersion tells the true version; GetVersionEx is capped by the manifest.
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    // Through void(*)(), which converts to any function pointer without a warning.
    auto get = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (get != nullptr && get(&info) == 0) {
      d.version = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
                  "." + std::to_string(info.dwBuildNumber);
      if (info.dwMajorVersion == 10 && info.dwBuildNumber >= 22000) {
        d.release = "11";
      } else if (info.dwMajorVersion == 6 && info.dwMinorVersion == 3) {
        d.release = "8.1";
      } else if (info.dwMajorVersion == 6 && info.dwMinorVersion == 2) {
        d.release = "8";
      } else if (info.dwMajorVersion == 6 && info.dwMinorVersion == 1) {
        d.release = "7";
      } else {
        d.release = std::to_string(info.dwMajorVersion);
      }
    }
  }
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      d.machine = "AMD64";
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      d.machine = "ARM64";
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
      d.machine = "x86";
      break;
    default:
      break;
  }
  return d;
}

SystemFamily system_family() { return SystemFamily::windows; }

std::string macos_product_version() { return {}; }

bool stderr_is_terminal() { return _isatty(2) != 0; }

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // Out of memory: the C runtime's reading is all there is.
  if (wide == nullptr) return arguments_of(argc, argv);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

namespace {

// The console behind the standard stream `fd`, or nullptr when it leads elsewhere (a file, a
// pipe, the null device): only a console answers GetConsoleMode.
HANDLE console_of(int fd) {
  const std::intptr_t handle = _get_osfhandle(fd);
  DWORD mode = 0;
  if (handle == -1 || GetConsoleMode(handle_from(handle), &mode) == FALSE) {
    return nullptr;
  }
  return handle_from(handle);
}

}  // namespace

bool is_console(int fd) { return console_of(fd) != nullptr; }

bool write_console(int fd, std::string_view text) {
  const HANDLE console = console_of(fd);
  if (console == nullptr) return false;
  std::wstring wide;
  for (const wchar_t c : widen(text)) {
    if (c == L'\n') wide += L'\r';
    wide += c;
  }
  // In pieces, as older consoles refuse a single write of more than about 64 KB; a piece
  // never ends between the two halves of a surrogate pair.
  constexpr std::size_t kPiece = 8192;
  std::size_t at = 0;
  while (at < wide.size()) {
    std::size_t n = std::min(kPiece, wide.size() - at);
    if (at + n < wide.size() && IS_HIGH_SURROGATE(wide[at + n - 1])) --n;
    DWORD written = 0;
    if (WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) ==
            FALSE ||
        written == 0) {
      return false;
    }
    at += written;
  }
  return true;
}

bool windows_ui_language_is_german() {
  const LANGID id = GetUserDefaultUILanguage();
  return (id & 0x3FF) == 0x07;
}

std::optional<std::string> ctype_locale_name() {
  // The programs call setlocale(LC_CTYPE, "") at start, which gives the C runtime the user's
  // locale in its own spelling ("German_Germany.1252").
  const char* name = std::setlocale(LC_CTYPE, nullptr);  // NOLINT(concurrency-mt-unsafe)
  if (name != nullptr && std::string_view(name) != "C" && std::string_view(name) != "POSIX") {
    return std::string(name);
  }
  // Before that (or when the runtime kept the C locale): the user's default locale of the
  // system, "de-DE", in the form "de_DE".
  wchar_t locale[LOCALE_NAME_MAX_LENGTH] = {};
  const int length = GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH);
  if (length <= 1) return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
  std::string text = narrow(std::wstring(locale, static_cast<std::size_t>(length - 1)));
  for (char& c : text) {
    if (c == '-') c = '_';
  }
  return text;
}

std::optional<std::string> registry_read_value(const std::string& value_name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, registry_key().c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::wstring wname = widen(value_name);
  DWORD type = 0;
  DWORD size = 0;
  std::optional<std::string> result;
  if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = size;
    if (RegQueryValueExW(key, wname.c_str(), nullptr, &type,
                         reinterpret_cast<LPBYTE>(buffer.data()), &got) == ERROR_SUCCESS) {
      buffer.resize(got / sizeof(wchar_t));
      while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
      result = narrow(buffer);
    }
  }
  RegCloseKey(key);
  return result;
}

void registry_write_value(const std::string& value_name, const std::string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, registry_key().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const std::wstring wname = widen(value_name);
  const std::wstring wvalue = widen(value);
  RegSetValueExW(key, wname.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wvalue.c_str()),
                 static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void create_private_directories(const std::filesystem::path& dir) {
  // The per-user profile folders are private already; new levels inherit their rights.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::not_a_directory),
                            "cannot create folder " + dir.string());
  }
}

void restrict_to_owner(const std::filesystem::path& /*path*/) {}

// One named mutex per user session serialises the writers of the data directory: saves and
// appends of every process. A mutex that cannot be made leaves the writers unserialised
// rather than failing the save.
WritersLock::WritersLock(const std::filesystem::path& /*file*/)
    : handle_(
          reinterpret_cast<std::intptr_t>(CreateMutexW(nullptr, FALSE, L"Local\\Kestrova-save"))) {
  if (handle_ != 0) WaitForSingleObject(handle_from(handle_), INFINITE);
}

WritersLock::~WritersLock() {
  if (handle_ != 0) {
    ReleaseMutex(handle_from(handle_));
    CloseHandle(handle_from(handle_));
  }
}

void write_replacement(const WritersLock& /*lock*/, const std::filesystem::path& path,
                       const std::filesystem::path& temp, const std::string& content) {
  {
    // Failures name `path`, the file the caller knows, not its temporary file.
    Handle out(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) throw_last_error("cannot write " + path.string());
    write_all(out.get(), content, path);
    if (!FlushFileBuffers(out.get())) throw_last_error("cannot write " + path.string());
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw_last_error("cannot replace " + path.string());
  }
}

void append_line(const std::filesystem::path& path, const std::string& line) {
  const WritersLock lock(path);
  Handle out(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) throw_last_error("cannot open " + path.string());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(out.get(), &size)) throw_last_error("cannot examine " + path.string());
  std::string record;
  if (size.QuadPart > 0) {
    char last = '\n';
    DWORD read = 0;
    LARGE_INTEGER at{};
    at.QuadPart = size.QuadPart - 1;
    if (!SetFilePointerEx(out.get(), at, nullptr, FILE_BEGIN) ||
        !ReadFile(out.get(), &last, 1, &read, nullptr) || read != 1) {
      throw_last_error("cannot read " + path.string());
    }
    if (last != '\n') record = "\r\n";  // ends a line cut short, which stays unreadable
  }
  record += line;
  if (!SetFilePointerEx(out.get(), size, nullptr, FILE_BEGIN)) {
    throw_last_error("cannot write " + path.string());
  }
  try {
    write_all(out.get(), record, path);
  } catch (const std::system_error&) {
    // Cut off what went in, so that no partial record is left.
    SetFilePointerEx(out.get(), size, nullptr, FILE_BEGIN);
    SetEndOfFile(out.get());
    throw;
  }
}

std::uint64_t process_id() { return GetCurrentProcessId(); }

std::error_code name_taken_error() { return {ERROR_FILE_EXISTS, std::system_category()}; }

std::optional<std::intptr_t> create_part(const std::filesystem::path& temp, bool /*owner_only*/) {
  // Files in the user's profile carry the profile's access rules; nothing to narrow. Opened
  // without sharing, so no cleaner can delete it while it is written.
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<std::intptr_t>(h);
  if (GetLastError() == ERROR_FILE_EXISTS) return std::nullopt;
  throw_last_error("cannot create " + temp.string());
}

void write_to(std::intptr_t handle, std::string_view bytes, const std::filesystem::path& path) {
  write_all(handle_from(handle), bytes, path);
}

bool flush_file(std::intptr_t handle) { return FlushFileBuffers(handle_from(handle)) != FALSE; }

namespace {

// Renames the open file (its handle has DELETE access), which keeps it held until it has its
// name.
bool rename_open_file(std::intptr_t handle, const std::filesystem::path& target, bool replace) {
  const std::wstring name = target.wstring();
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  return SetFileInformationByHandle(handle_from(handle), FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size())) != FALSE;
}

}  // namespace

bool rename_part(std::intptr_t handle, const std::filesystem::path& /*temp*/,
                 const std::filesystem::path& target) {
  return rename_open_file(handle, target, true);
}

bool name_part_if_free(std::intptr_t handle, const std::filesystem::path& /*temp*/,
                       const std::filesystem::path& target) {
  if (rename_open_file(handle, target, false)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  throw_last_error("cannot write " + target.string());
}

// Windows reports the failures of a written file at WriteFile and FlushFileBuffers, not at the
// close.
bool close_file(std::intptr_t handle) {
  CloseHandle(handle_from(handle));
  return true;
}

void discard_part(std::intptr_t handle, const std::filesystem::path& temp) {
  CloseHandle(handle_from(handle));
  DeleteFileW(temp.c_str());
}

// A file still being written is open without sharing and cannot be deleted.
void remove_part_unless_held(const std::filesystem::path& part) { DeleteFileW(part.c_str()); }

FollowedPath follow_links(const std::filesystem::path& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Nothing there, or a link that leads nowhere: the name itself is written.
  if (!h.valid()) return {path, PathKind::missing};
  // Devices (NUL, CON) and pipes are opened by the name they were given.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return {path, PathKind::other};
  BY_HANDLE_FILE_INFORMATION info{};
  const PathKind kind = GetFileInformationByHandle(h.get(), &info) != FALSE &&
                                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                            ? PathKind::folder
                            : PathKind::regular;
  // A symbolic link or junction as the last name: the system tells the name it leads to.
  const DWORD own = GetFileAttributesW(path.c_str());
  if (own == INVALID_FILE_ATTRIBUTES || (own & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return {path, kind};
  }
  std::wstring name(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(h.get(), name.data(), static_cast<DWORD>(name.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length >= name.size()) {
    name.resize(length);
    length = GetFinalPathNameByHandleW(h.get(), name.data(), static_cast<DWORD>(name.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= name.size()) return {path, kind};
  name.resize(length);
  // The name comes as \\?\C:\... or \\?\UNC\server\...; the usual form serves every call.
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    name = L"\\\\" + name.substr(8);
  } else if (name.starts_with(L"\\\\?\\")) {
    name = name.substr(4);
  }
  return {std::filesystem::path(name), kind};
}

StreamFile::StreamFile(std::filesystem::path path) : path_(std::move(path)) {
  const HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot open " + path_.string());
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

// A pipe whose reader has gone fails the write (ERROR_NO_DATA); Windows has no SIGPIPE.
void StreamFile::write(std::string_view bytes) { write_all(handle_from(handle_), bytes, path_); }

StreamFile::~StreamFile() {
  if (handle_ != -1) CloseHandle(handle_from(handle_));
}

void StreamFile::close() {
  const HANDLE h = handle_from(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) throw_last_error("cannot write " + path_.string());
}

FileReader::FileReader(std::filesystem::path path) : path_(std::move(path)) {
  // Windows has no FIFOs in folders, but a name can lead to a device (NUL, CON) or a pipe.
  std::error_code ec;
  if (std::filesystem::is_directory(path_, ec)) {
    throw std::system_error(EISDIR, std::generic_category(), "cannot read " + path_.string());
  }
  const HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_last_error("cannot open " + path_.string());
  handle_ = reinterpret_cast<std::intptr_t>(h);
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    handle_ = -1;
    throw std::system_error(not_regular_file_error(), "cannot read " + path_.string());
  }
}

FileReader::~FileReader() {
  if (handle_ != -1) CloseHandle(handle_from(handle_));
}

std::uint64_t FileReader::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_from(handle_), &size)) {
    throw_last_error("cannot examine " + path_.string());
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

void FileReader::seek(std::uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_from(handle_), at, nullptr, FILE_BEGIN)) {
    throw_last_error("cannot read " + path_.string());
  }
}

std::size_t FileReader::read(char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t left = size - got;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!ReadFile(handle_from(handle_), buffer + got, chunk, &n, nullptr)) {
      throw_last_error("cannot read " + path_.string());
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;
    // Closed (or never given, as to a program started without a console): the null device
    // in the direction in which every use fails.
    const int opened = _open("NUL", fd == 0 ? _O_WRONLY : _O_RDONLY);
    if (opened >= 0 && opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
  }
}

RunOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  // Each argument quoted by the rules of CommandLineToArgvW.
  std::wstring command = L"\"" + widen(program) + L"\"";
  for (const std::string& arg : args) {
    command += L" \"";
    std::size_t backslashes = 0;
    for (wchar_t c : widen(arg)) {
      if (c == L'\\') {
        ++backslashes;
      } else {
        if (c == L'"') command.append(backslashes + 1, L'\\');
        backslashes = 0;
      }
      command += c;
    }
    command.append(backslashes, L'\\');
    command += L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return RunOutcome::not_started;
  }
  CloseHandle(info.hThread);
  Handle process(info.hProcess);
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) == WAIT_TIMEOUT) {
    TerminateProcess(process.get(), 1);
    return RunOutcome::timed_out;
  }
  return RunOutcome::finished;
}

void open_url(const std::string& url) {
  check_url_argument(url);
  const std::wstring wurl = widen(url);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wurl.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot open " + url);
  }
}

std::tm local_time(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

const char* native_line_end() { return "\r\n"; }

std::optional<std::intptr_t> lock_file_exclusive(const std::filesystem::path& path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot open " + path.string());
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION) return std::nullopt;
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot lock " + path.string());
  }
  return reinterpret_cast<std::intptr_t>(file);
}

void unlock_file(std::intptr_t handle) {
  HANDLE file = handle_from(handle);
  OVERLAPPED whole{};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
}

std::optional<std::intptr_t> create_instance_mutex(const std::wstring& name) {
  SetLastError(0);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD error = GetLastError();
  if (mutex == nullptr) {
    throw std::system_error(static_cast<int>(error), std::system_category(), "CreateMutexW failed");
  }
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return std::nullopt;
  }
  return reinterpret_cast<std::intptr_t>(mutex);
}

void close_instance_mutex(std::intptr_t handle) { CloseHandle(handle_from(handle)); }

std::filesystem::path executable_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot find the program file");
  }
  buffer.resize(length);
  return std::filesystem::canonical(std::filesystem::path(buffer));
}

void* load_module(const std::filesystem::path& path, std::string& error) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    const DWORD code = GetLastError();
    error = "cannot load " + narrow(path.native()) + ": " + system_message(code);
  }
  return reinterpret_cast<void*>(module);
}

void* module_symbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

const char* tray_module_file_name() { return "kestrova_tray_win32.dll"; }

}  // namespace kestrova::platform
