// The kestrova program as a whole process, in a private home.
#include <gtest/gtest.h>

#include "kestrova/core/state/config_store.hpp"
#include "kestrova/text/json_forms.hpp"
#include "testkit/file_kinds.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::ProcessResult;
using test::Sandbox;
using test::slurp;
using test::spit;

class ProgramTest : public ::testing::Test {
 protected:
  ProcessResult kestrova(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    return test::run_process(test::built_program("kestrova"), args, options);
  }
  Json config() { return Json::parse(slurp(sandbox.config_path())); }

  Sandbox sandbox;
};

TEST_F(ProgramTest, VersionOnAFirstStartCreatesTheConfiguration) {
  const ProcessResult r = kestrova({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.1.7\n");
  EXPECT_EQ(r.err, "");
  const Json c = config();
  EXPECT_EQ(c.size(), 18u);
  EXPECT_EQ(c.begin().key(), "server");
  EXPECT_EQ(c["language"], "en");
}

TEST_F(ProgramTest, HelpFollowsTheStoredLanguage) {
  ProcessResult r = kestrova({"language", "de"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Die Sprache wurde auf Deutsch umgestellt.\n");
  r = kestrova({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Verteilter MPC-NEOCP-Erreichbarkeitstest"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("API-Basisadresse"), std::string::npos);

  r = kestrova({"language", "en"});
  EXPECT_EQ(r.out, "The language has been changed to English.\n");
  r = kestrova({"-h"});
  EXPECT_NE(r.out.find("Distributed MPC NEOCP availability monitor"), std::string::npos) << r.out;

  r = kestrova({"language", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Save language / Sprache speichern"), std::string::npos) << r.out;
}

TEST_F(ProgramTest, UsageErrorsLeaveTheStoredLanguage) {
  kestrova({"language", "de"});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"language", "fr"},
                                               {"language"},
                                               {},
                                               {"language", "en", "-x"},
                                               {"language", "en", "--server", "http://x"},
                                               {"nosuch"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = kestrova(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("usage: kestrova")) << r.err;
    EXPECT_EQ(config()["language"], "de");
    EXPECT_EQ(config()["server"], "https://kestrova.tarnwick.example");
  }
}

TEST_F(ProgramTest, ServerOptionIsStoredWithoutTrailingSlashes) {
  ProcessResult r = kestrova({"--server", "http://127.0.0.1:9/api///", "language", "en"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config()["server"], "http://127.0.0.1:9/api");
  r = kestrova({"--server=", "language", "en"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config()["server"], "http://127.0.0.1:9/api");
}

TEST_F(ProgramTest, StoredRecordIsCleanedAtEveryStart) {
  std::filesystem::create_directories(sandbox.data_dir());
  spit(sandbox.config_path(),
       R"({"installation_id": "{0F8FAD5BD9CB469FA16570867728950E}", "old_key": true,
           "language": "de", "server": "http://kept.example"})");
  const ProcessResult r = kestrova({"--version"});
  EXPECT_EQ(r.status, 0);
  const Json c = config();
  EXPECT_EQ(c["installation_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_FALSE(c.contains("old_key"));
  EXPECT_EQ(c["server"], "http://kept.example");
  EXPECT_EQ(c.size(), 18u);
}

TEST_F(ProgramTest, BrokenConfigurationStopsEveryCallAndStaysUntouched) {
  std::filesystem::create_directories(sandbox.data_dir());
  const std::string broken = "{\"server\": ";
  spit(sandbox.config_path(), broken);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"language", "en"}, {"--help"}}) {
    const ProcessResult r = kestrova(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(sandbox.config_path().string()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(sandbox.config_path()), broken);
  }
}

TEST_F(ProgramTest, AConfigurationThatIsNoRegularFileOrTooLongStopsTheStartAtOnce) {
  std::filesystem::create_directories(sandbox.data_dir());
  const std::string message_start =
      "kestrova: cannot read " + sandbox.config_path().string() + ": ";
  for (const test::FileKindCase& c : test::file_kind_cases()) {
    SCOPED_TRACE(c.name);
    {
      const test::OddFile odd(sandbox.config_path(), c.kind);
      const ProcessResult r = kestrova({"--version"});
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, message_start + c.reason + "\n");
      EXPECT_TRUE(odd.unchanged());
    }
    std::filesystem::remove_all(sandbox.config_path());
  }

  // A file of the bound is read; one byte more is not, and stays as it is.
  std::string padded = R"({"server": "http://kept.example"})";
  padded.resize(MAX_CONFIG_FILE_BYTES, ' ');
  spit(sandbox.config_path(), padded + " ");
  const ProcessResult refused = kestrova({"--version"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "kestrova: " + sandbox.config_path().string() + " is larger than " +
                             std::to_string(MAX_CONFIG_FILE_BYTES) +
                             " bytes; repair or remove the file\n");
  EXPECT_EQ(slurp(sandbox.config_path()), padded + " ");
  spit(sandbox.config_path(), padded);
  const ProcessResult read = kestrova({"--version"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(config()["server"], "http://kept.example");
}

TEST_F(ProgramTest, FirstStartDetectsGermanFromTheEnvironment) {
  sandbox.set_env("LANG", "de_DE.UTF-8");
  const ProcessResult r = kestrova({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Verteilter MPC-NEOCP-Erreichbarkeitstest"), std::string::npos) << r.out;
  EXPECT_EQ(config()["language"], "de");
}

}  // namespace
}  // namespace kestrova
