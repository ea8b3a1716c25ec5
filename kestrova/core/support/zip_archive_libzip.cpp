// The ZIP archive through libzip, which writes everything at finish(); the buffers handed to
// it stay alive in `entries` until then.
#include <zip.h>

#include <deque>
#include <system_error>
#include <utility>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/support/zip_archive.hpp"

namespace kestrova {

struct ZipArchive::State {
  zip_source_t* buffer = nullptr;
  zip_t* archive = nullptr;
  std::deque<std::string> entries;

  ~State() {
    if (archive != nullptr) zip_discard(archive);
    if (buffer != nullptr) zip_source_free(buffer);
  }
};

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, zip_error_t* error) {
  const std::string what = "cannot write " + path.string();
  const int system_code = zip_error_code_system(error);
  const bool from_system = zip_error_system_type(error) == ZIP_ET_SYS && system_code != 0;
  const std::string message = zip_error_strerror(error);
  if (from_system) throw std::system_error(system_code, std::generic_category(), what);
  throw Error(what + ": " + message);
}

}  // namespace

ZipArchive::ZipArchive(std::filesystem::path path)
    : path_(std::move(path)), state_(std::make_unique<State>()) {
  zip_error_t error;
  zip_error_init(&error);
  state_->buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (state_->buffer == nullptr) fail(path_, &error);
  state_->archive = zip_open_from_source(state_->buffer, ZIP_TRUNCATE, &error);
  if (state_->archive == nullptr) {
    zip_source_free(state_->buffer);
    state_->buffer = nullptr;
    fail(path_, &error);
  }
  // The archive owns the buffer now; this reference keeps it readable after zip_close.
  zip_source_keep(state_->buffer);
}

ZipArchive::~ZipArchive() = default;

void ZipArchive::add(const std::string& name, std::string content, std::time_t stamp) {
  zip_t* archive = state_->archive;
  const std::string& data = state_->entries.emplace_back(std::move(content));
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (source == nullptr) fail(path_, zip_get_error(archive));
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    fail(path_, zip_get_error(archive));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 9) != 0 ||
      zip_file_set_mtime(archive, entry, stamp, 0) != 0) {
    fail(path_, zip_get_error(archive));
  }
}

std::string ZipArchive::finish() {
  if (zip_close(state_->archive) != 0) fail(path_, zip_get_error(state_->archive));
  state_->archive = nullptr;
  zip_source_t* buffer = state_->buffer;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
      zip_source_open(buffer) != 0) {
    fail(path_, zip_source_error(buffer));
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
    fail(path_, zip_source_error(buffer));
  return bytes;
}

}  // namespace kestrova
