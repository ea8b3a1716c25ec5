// The ZIP archive with zlib's raw deflate and a small writer of the format: a local header
// and the deflated data per entry, then the central directory and its end record. Sizes and
// offsets are kept to 32 bits (no ZIP64): the archive fails beyond 4 GiB, far above what it
// is made for.
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/support/zip_archive.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova {

namespace {

constexpr std::uint16_t kVersionNeeded = 20;  // 2.0: deflate
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kUtf8Name = 1u << 11;  // general purpose flag 11: the name is UTF-8

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// MS-DOS date and time of `stamp` in local time; 1980-01-01 for earlier ones.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::time_t stamp) {
  const std::tm local = platform::local_time(stamp);
  if (local.tm_year < 80) return {static_cast<std::uint16_t>((1 << 5) | 1), 0};
  const auto date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) |
                                               ((local.tm_mon + 1) << 5) | local.tm_mday);
  const auto time =
      static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return {date, time};
}

}  // namespace

struct ZipArchive::State {
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;

    // What the local header and the central directory's header both hold, in the same
    // order: the version needed, the flags, the method, the time stamp, the CRC and the sizes.
    void put_shared_fields(std::string& out) const {
      put16(out, kVersionNeeded);
      put16(out, flags);
      put16(out, kDeflate);
      put16(out, time);
      put16(out, date);
      put32(out, crc);
      put32(out, compressed);
      put32(out, size);
    }
  };
  std::string bytes;
  std::vector<Entry> entries;
};

ZipArchive::ZipArchive(std::filesystem::path path)
    : path_(std::move(path)), state_(std::make_unique<State>()) {}

ZipArchive::~ZipArchive() = default;

void ZipArchive::add(const std::string& name, std::string content, std::time_t stamp) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  const auto fail = [&](const std::string& why) -> void {
    throw Error("cannot write " + path_.string() + ": " + why);
  };
  if (content.size() >= kMax || name.size() > 0xffff) fail("an entry is too large");

  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    fail("cannot set up compression");
  }
  std::string deflated(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(content.data());
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
  stream.avail_out = static_cast<uInt>(deflated.size());
  const int result = deflate(&stream, Z_FINISH);
  deflated.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) fail("compression failed");

  State::Entry entry;
  entry.name = name;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) entry.flags = kUtf8Name;
  }
  std::tie(entry.date, entry.time) = dos_date_time(stamp);
  entry.crc = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0),
                                               reinterpret_cast<const Bytef*>(content.data()),
                                               static_cast<uInt>(content.size())));
  entry.compressed = static_cast<std::uint32_t>(deflated.size());
  entry.size = static_cast<std::uint32_t>(content.size());
  std::string& out = state_->bytes;
  if (out.size() + 30 + name.size() + deflated.size() >= kMax) fail("the archive is too large");
  entry.offset = static_cast<std::uint32_t>(out.size());

  put32(out, 0x04034b50);  // local file header
  entry.put_shared_fields(out);
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);  // no extra field
  out += name;
  out += deflated;
  state_->entries.push_back(std::move(entry));
}

std::string ZipArchive::finish() {
  std::string& out = state_->bytes;
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  for (const State::Entry& entry : state_->entries) {
    put32(out, 0x02014b50);      // central directory header
    put16(out, kVersionNeeded);  // made by: MS-DOS attributes, version 2.0
    entry.put_shared_fields(out);
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, 0);  // extra field
    put16(out, 0);  // comment
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, entry.offset);
    out += entry.name;
  }
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_offset);
  const auto count = static_cast<std::uint32_t>(state_->entries.size());
  if (count > 0xffff) throw Error("cannot write " + path_.string() + ": too many entries");
  put32(out, 0x06054b50);  // end of central directory
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);  // comment
  return std::move(out);
}

}  // namespace kestrova
