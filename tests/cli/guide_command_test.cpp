// The help-page sub-command as a whole process, with a recording xdg-open first on PATH.
#include <gtest/gtest.h>

#include <thread>

#include "kestrova/text/html.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "testkit/opener.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::ProcessResult;
using test::slurp;

class GuideCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path bin = sandbox.home() / "bin";
    record = test::install_recording_opener(bin);
    sandbox.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }

  ProcessResult kestrova(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    options.env["PATH"] = std::getenv("PATH");
    return test::run_process(test::built_program("kestrova"), args, options);
  }

  // The opener runs detached; wait until it has written its line.
  std::string opened(std::size_t lines) {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(record)) {
        const std::string text = slurp(record);
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) {
          return text;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::filesystem::exists(record) ? slurp(record) : "";
  }

  test::Sandbox sandbox;
  std::filesystem::path record;
};

TEST_F(GuideCommandTest, HelpPageWritesTheGuidePrintsItsPathAndOpensIt) {
  ProcessResult r = kestrova({"--server", "https://k.example/", "help-page"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::filesystem::path guide = sandbox.data_dir() / "guide.html";
  EXPECT_EQ(r.out, guide.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(opened(1), file_url(guide) + "\n");
  const std::string page = slurp(guide);
  EXPECT_NE(page.find("First-day access is active. Participation setup: 0/10 messages, about 10 "
                      "minutes remaining."),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"https://k.example/help.html\">"), std::string::npos);

  kestrova({"language", "de"});
  r = kestrova({"help-page"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::filesystem::path anleitung = sandbox.data_dir() / "anleitung.html";
  EXPECT_EQ(r.out, anleitung.string() + "\n");
  EXPECT_EQ(opened(2), file_url(guide) + "\n" + file_url(anleitung) + "\n");
  EXPECT_TRUE(std::filesystem::exists(guide));

  r = kestrova({"--help"});
  EXPECT_NE(r.out.find("    help-page           Lokale Anleitung öffnen"), std::string::npos)
      << r.out;
  EXPECT_LT(r.out.find("    language "), r.out.find("    help-page "));
}

TEST_F(GuideCommandTest, WithoutAnyOpenerThePageIsStillWritten) {
  sandbox.set_env("PATH", (sandbox.home() / "nothing").string());
  const ProcessResult r = kestrova({"help-page"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::exists(sandbox.data_dir() / "guide.html"));
}

TEST_F(GuideCommandTest, AnUnwritablePageIsAnErrorAndOpensNothing) {
  std::filesystem::create_directories(sandbox.data_dir() / "guide.html");
  const ProcessResult r = kestrova({"help-page"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: cannot write ")) << r.err;
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace kestrova
