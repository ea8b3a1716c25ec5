#include "kestrova/core/state/output_file.hpp"

#include <system_error>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"

namespace kestrova {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;

// Runs `step` and names `path` in its failure: the name that the caller gave, also where a
// link led elsewhere.
template <class Step>
auto naming(const std::filesystem::path& path, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot write " + path.string());
  }
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path path, bool owner_only, platform::Durability durability)
    : path_(std::move(path)),
      file_(std::make_unique<platform::ReplacementFile>(path_, owner_only, durability)) {
  buffer_.reserve(kBufferSize);
}

OutputFile::OutputFile(const ChosenTarget& target) : path_(target.path) {
  const platform::FollowedPath followed =
      naming(path_, [&] { return platform::follow_links(target.path); });
  if (followed.kind == platform::PathKind::other) {
    try {
      stream_ = std::make_unique<platform::StreamFile>(followed.path);
    } catch (const std::system_error& e) {
      throw_if_interrupted();
      throw std::system_error(e.code(), "cannot write " + path_.string());
    }
  } else {
    // Missing folders are not made: a mistyped folder name is refused, not created.
    const std::filesystem::path folder = followed.path.parent_path();
    std::error_code ec;
    if (!folder.empty() &&
        std::filesystem::status(folder, ec).type() == std::filesystem::file_type::not_found) {
      throw Error("cannot write " + path_.string() + ": the folder " + folder.string() +
                  " does not exist");
    }
    // A folder goes this way too, and its replacement fails with the system's reason.
    naming(path_, [&] {
      file_ = std::make_unique<platform::ReplacementFile>(
          followed.path, lies_within(followed.path, target.private_folder));
    });
  }
  buffer_.reserve(kBufferSize);
}

OutputFile::~OutputFile() = default;

void OutputFile::write(std::string_view bytes) {
  buffer_ += bytes;
  if (buffer_.size() >= kBufferSize) flush_buffer();
}

void OutputFile::flush_buffer() {
  naming(path_, [&] {
    if (stream_) {
      stream_->write(buffer_);
    } else {
      file_->write(buffer_);
    }
  });
  buffer_.clear();
}

void OutputFile::close() {
  flush_buffer();
  naming(path_, [&] {
    if (stream_) {
      stream_->close();
    } else {
      file_->commit();
    }
  });
}

void write_whole_file(const std::filesystem::path& path, std::string_view content,
                      platform::Durability durability) {
  OutputFile file(path, /*owner_only=*/true, durability);
  file.write(content);
  file.close();
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path inner =
      std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec).parent_path(), ec);
  if (ec) return false;
  const std::filesystem::path outer = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  auto i = inner.begin();
  for (const auto& part : outer) {
    if (part.empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return true;
}

}  // namespace kestrova
