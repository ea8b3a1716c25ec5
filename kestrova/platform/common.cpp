// Platform code that is the same on every system, built from the standard library alone: the
// reading of whole files (over each system's FileReader), the rules of replaced files (the
// names of their temporary files, the steps of a replacement, the clean-up of left-overs) over
// the system calls of system_internal.hpp, and the reading of a number's text as a double.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <version>

#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/system_internal.hpp"

namespace kestrova::platform {
namespace {

// The pieces in which read_file reads.
constexpr std::size_t kReadPiece = std::size_t{1} << 16;

// Letters for names of temporary files that no other writer picks at the same time.
std::string random_letters(std::size_t count) {
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ process_id();
  }());
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += letters[pick(generator)];
  return text;
}

// The temporary files of `path` are named "." + its file name + "." + letters + ".part", so
// that nothing takes them for the file itself.
std::string part_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".";
}

// Removes the temporary files "PREFIX*.part" in `folder` that no writer holds: they were left
// by a writer that was killed.
void remove_parts(const std::filesystem::path& folder, const std::string& prefix) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() + 5 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 5, 5, ".part") == 0) {
      remove_part_unless_held(it->path());
    }
  }
}

}  // namespace

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : ".";
}

void check_url_argument(const std::string& url) {
  if (url.empty() || url.front() == '-') {
    throw std::invalid_argument("refusing to open \"" + url + "\": not an address");
  }
}

std::vector<std::string> arguments_of(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

bool update_file_atomically(
    const std::filesystem::path& path, const std::filesystem::path& temp, std::size_t max_bytes,
    const std::function<std::optional<std::string>(const std::optional<std::string>&)>& make) {
  const WritersLock lock(path);
  const std::optional<std::string> content = make(read_file_if_exists(path, max_bytes));
  if (!content) return false;
  write_replacement(lock, path, temp, *content);
  return true;
}

void replace_file_atomically(const std::filesystem::path& path, const std::filesystem::path& temp,
                             const std::string& content) {
  // What the file holds now makes no difference, so it is not read.
  const WritersLock lock(path);
  write_replacement(lock, path, temp, content);
}

ReplacementFile::ReplacementFile(std::filesystem::path path, bool owner_only, Durability durability)
    : path_(std::move(path)), durability_(durability) {
  const std::filesystem::path folder = folder_of(path_);
  const std::string prefix = part_prefix(path_);
  for (int attempt = 0;; ++attempt) {
    temp_ = folder / (prefix + random_letters(8) + ".part");
    std::optional<std::intptr_t> handle;
    try {
      handle = create_part(temp_, owner_only);
    } catch (const std::system_error& e) {
      // The temporary file is no name the caller knows: a failure names the file it is for.
      throw std::system_error(e.code(), "cannot write " + path_.string());
    }
    if (handle) {
      handle_ = *handle;
      return;
    }
    if (attempt >= 100) {
      throw std::system_error(name_taken_error(), "cannot write " + path_.string());
    }
  }
}

ReplacementFile::~ReplacementFile() {
  if (handle_ != -1) discard_part(handle_, temp_);
}

void ReplacementFile::write(std::string_view bytes) { write_to(handle_, bytes, path_); }

void ReplacementFile::commit() {
  if (durability_ == Durability::kept && !flush_file(handle_)) {
    throw_last_error("cannot write " + path_.string());
  }
  if (!rename_part(handle_, temp_, path_)) throw_last_error("cannot write " + path_.string());
  finish_commit();
}

bool ReplacementFile::commit_if_absent() {
  if (durability_ == Durability::kept && !flush_file(handle_)) {
    throw_last_error("cannot write " + path_.string());
  }
  if (!name_part_if_free(handle_, temp_, path_)) {
    discard_part(std::exchange(handle_, -1), temp_);
    return false;
  }
  finish_commit();
  return true;
}

void ReplacementFile::finish_commit() {
  // The writer holds its file until the rename is done, so no cleaner removes it before.
  if (!close_file(std::exchange(handle_, -1))) throw_last_error("cannot write " + path_.string());
  // Rebuilt files come in sets, whose writer cleans the folder once (remove_abandoned_parts).
  if (durability_ == Durability::kept) remove_parts(folder_of(path_), part_prefix(path_));
}

void remove_abandoned_parts(const std::filesystem::path& folder, std::string_view name_prefix) {
  remove_parts(folder, "." + std::string(name_prefix));
}

std::error_code not_regular_file_error() {
  // One error of its own: no errno tells it, and its message must name the reason on every
  // system.
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "kestrova.file_kind"; }
    std::string message(int /*code*/) const override { return "not a regular file"; }
  };
  static const Category category;
  return {1, category};
}

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  FileReader in(path);
  std::string content;
  content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), max_bytes)) + 1);
  for (;;) {
    // Up to one byte beyond the bound, which tells a file that is too long.
    const std::size_t old_size = content.size();
    const std::size_t want = std::min(kReadPiece, max_bytes - old_size + 1);
    content.resize(old_size + want);
    const std::size_t got = in.read(content.data() + old_size, want);
    content.resize(old_size + got);
    if (content.size() > max_bytes) {
      throw std::system_error(std::make_error_code(std::errc::file_too_large),
                              "cannot read " + path.string());
    }
    if (got < want) return content;
  }
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // Text of char8_t is UTF-8 to std::filesystem on every system: converted to UTF-16 on
  // Windows, taken as the bytes it is elsewhere.
  return {std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size())};
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::size_t max_bytes) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  return read_file(path, max_bytes);
}

#if defined(__cpp_lib_to_chars)
// A C++ library without from_chars for floating-point numbers (macOS's) has its own in the
// system's file.
std::from_chars_result read_double(const char* first, const char* last, double& value) {
  return std::from_chars(first, last, value);
}
#endif

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close();  // each system's own
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace kestrova::platform
