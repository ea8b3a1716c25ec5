// Output that cannot be written fails the call: a full device or a closed standard output
// gives status 1 and the cause on standard error, never a silent success.
#include <gtest/gtest.h>

#include "kestrova/text/json_forms.hpp"
#include "support/sandbox.hpp"

namespace kestrova {
namespace {

TEST(OutputFailureTest, UnwritableStandardOutputFailsWithItsCause) {
  test::Sandbox sandbox;
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  const std::string kestrova = test::built_program("kestrova").string();
  ASSERT_EQ(test::run_process(kestrova, {"language", "en"}, options).status, 0);
  struct Case {
    std::string redirect;
    std::string args;
    std::string cause;
  };
  const Case cases[] = {
      {">/dev/full", "--version", "No space left on device"},
      {">/dev/full", "--help", "No space left on device"},
      {">/dev/full", "history", "No space left on device"},
      {">/dev/full", "language de", "No space left on device"},
      {">&-", "language en", "Bad file descriptor"},
      {">&-", "--version", "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " " + c.redirect);
    const test::ProcessResult r = test::run_process(
        "/bin/sh", {"-c", "exec \"$0\" " + c.args + " " + c.redirect, kestrova}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
  }
  // The change itself was made; only its confirmation was lost.
  const Json config = Json::parse(test::slurp(sandbox.config_path()));
  EXPECT_EQ(config["language"], "en");
  // With a writable output nothing changes.
  const test::ProcessResult fine = test::run_process(kestrova, {"--version"}, options);
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.out, "0.1.7\n");
  EXPECT_EQ(fine.err, "");
}

}  // namespace
}  // namespace kestrova
