// The HTTP library is loaded by the first transfer, not linked: the programs start without
// it, and one that cannot be loaded or used fails the transfers with a message naming it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/fake_server.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::ProcessResult;

TEST(HttpLibraryTest, NeitherTheProgramsNorTheTrayModuleNeedItToStart) {
  std::vector<std::filesystem::path> files = {test::built_program("kestrova"),
                                              test::built_program("kestrova-tray")};
  const std::filesystem::path module = test::built_program("libkestrova_tray_qt.so");
  if (std::filesystem::exists(module)) files.push_back(module);
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.string());
    const ProcessResult r = test::run_process("/usr/bin/ldd", {file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libcurl"), std::string::npos) << r.out;
  }
}

TEST(HttpLibraryTest, OneThatCannotBeLoadedOrUsedFailsOnlyTheTransfers) {
  struct Case {
    const char* what;
    std::string file;  // put first on the library search path as libcurl.so.4
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not a library", "not a shared library\n",
       "The HTTP library libcurl.so.4 cannot be loaded: "},
      {"a library without its functions", test::slurp(KESTROVA_FAKE_HTTP_LIBRARY),
       "The HTTP library libcurl.so.4 cannot be used: it lacks curl_global_init"},
  };
  test::FakeServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Sandbox sandbox;
    test::TempDir libraries;
    test::spit(libraries.path() / "libcurl.so.4", c.file);
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    options.env["LD_LIBRARY_PATH"] = libraries.path().string();
    const auto kestrova = [&](const std::vector<std::string>& args) {
      return test::run_process(test::built_program("kestrova"), args, options);
    };

    for (const char* offline : {"--version", "history"}) {
      const ProcessResult r = kestrova({offline});
      EXPECT_EQ(r.status, 0) << offline << ": " << r.err;
      EXPECT_EQ(r.err, "") << offline;
    }

    const ProcessResult r = kestrova({"--server", server.url(), "register"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    const std::string log = test::slurp(sandbox.data_dir() / "client.log.jsonl");
    EXPECT_NE(log.find("\"server_error\""), std::string::npos) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kestrova
