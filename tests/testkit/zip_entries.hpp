// A ZIP archive read back by an independent reader (tests/stand_ins/zip_entries.py).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "kestrova/text/json_forms.hpp"
#include "testkit/process.hpp"

namespace kestrova::test {

// The entries of `archive` (name, method, flags, date_time, size, default_level) under
// "entries", and under "bad" the first whose CRC-32 is wrong (null when none); each entry's
// content is written into `folder`/INDEX. An object without entries when the reader fails.
inline Json zip_entries(const std::filesystem::path& archive, const std::filesystem::path& folder) {
  const ProcessResult r = run_process(
      "/usr/bin/python3",
      {(std::filesystem::path(KESTROVA_TEST_SOURCE_DIR) / "stand_ins" / "zip_entries.py").string(),
       archive.string(), folder.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? Json::parse(r.out) : Json::object();
}

}  // namespace kestrova::test
