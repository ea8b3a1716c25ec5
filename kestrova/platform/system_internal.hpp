// The seam between the portable file rules of common.cpp (the names of temporary files, the
// steps of a replacement, the clean-up of left-overs) and the system calls under them, which
// each system's file defines (posix.cpp, windows.cpp). Included by the platform's own files
// only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrova::platform {

// --- Given by common.cpp to every system's file

// The folder that holds `file`: its parent, or "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& file);

// Refuses a URL that an opener would read as an option: throws std::invalid_argument.
void check_url_argument(const std::string& url);

// The program's arguments after its name as the C runtime hands them over.
std::vector<std::string> arguments_of(int argc, char** argv);

// --- Defined by each system's file

// The id of the running process.
std::uint64_t process_id();

// Throws std::system_error with the system's last error (errno on POSIX systems,
// GetLastError on Windows) and `what`.
[[noreturn]] void throw_last_error(const std::string& what);

// The error of a temporary file whose every name tried was taken.
std::error_code name_taken_error();

// Creates `temp` as a new file for writing that its writer holds while it is written, so that
// no cleaner removes it (a lock on POSIX systems, a handle without sharing on Windows);
// `owner_only` as for ReplacementFile. Returns its handle, or nothing when the name is taken
// (the file exists, or a cleaner removed it before it was held). Throws std::system_error.
std::optional<std::intptr_t> create_part(const std::filesystem::path& temp, bool owner_only);

// Writes all of `bytes` to the open file `handle`, named `path` in the error; throws
// std::system_error.
void write_to(std::intptr_t handle, std::string_view bytes, const std::filesystem::path& path);

// Flushes the open file `handle` to disk. False on failure, with the last error set.
bool flush_file(std::intptr_t handle);

// Renames the temporary file `temp`, open as `handle`, over `target`. False on failure, with
// the last error set.
bool rename_part(std::intptr_t handle, const std::filesystem::path& temp,
                 const std::filesystem::path& target);

// Gives the temporary file `temp`, open as `handle`, the name `target` only when nothing of
// that name exists (a symbolic link counts, also one that leads nowhere; it is not followed).
// True when it did; false when `target` exists, with `temp` left to be discarded. Throws
// std::system_error for any other failure.
bool name_part_if_free(std::intptr_t handle, const std::filesystem::path& temp,
                       const std::filesystem::path& target);

// Closes a renamed file, which ends its writer's hold on it. False when the system reports a
// write failure only now (a delayed write error of POSIX systems), with the last error set.
bool close_file(std::intptr_t handle);

// Closes the uncommitted temporary file `temp`, open as `handle`, and removes it.
void discard_part(std::intptr_t handle, const std::filesystem::path& temp);

// Removes the left-over temporary file `part` unless a writer still holds it.
void remove_part_unless_held(const std::filesystem::path& part);

// Serialises the writers of the data directory's files, those of every process, while it
// lives: an advisory lock on the folder of `file` (POSIX systems), a named mutex of the user's
// session (Windows). So two processes never share a temporary file or cut into each other's
// appends. Throws std::system_error when the lock cannot be taken.
class WritersLock {
 public:
  explicit WritersLock(const std::filesystem::path& file);
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;
  ~WritersLock();

  const std::filesystem::path& folder() const { return folder_; }
  // The folder's descriptor on POSIX systems, the mutex's handle on Windows.
  std::intptr_t handle() const { return handle_; }

 private:
  std::filesystem::path folder_;
  std::intptr_t handle_ = -1;
};

// Under `lock`: writes `content` to `temp` (created or cut, readable and writable by the owner
// only), flushes it to disk and renames it over `path`, so that the replacement outlasts a
// crash. Throws std::system_error.
void write_replacement(const WritersLock& lock, const std::filesystem::path& path,
                       const std::filesystem::path& temp, const std::string& content);

}  // namespace kestrova::platform
