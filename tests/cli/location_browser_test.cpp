// `location browser` as a whole process, with headless Chromium as the browser.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "kestrova/text/json_forms.hpp"
#include "testkit/opener.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kChromium = "/usr/bin/chromium";

class LocationBrowserTest : public ::testing::Test {
 protected:
  LocationBrowserTest() {
    // The stand-in opener only records the address; the test plays the browser.
    const auto bin = sandbox.home() / "bin";
    record = test::install_recording_opener(bin);
    options.env = sandbox.child_env();
    options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    options.timeout = 120s;
  }

  // The address that the capture asked to open, once its line is whole.
  std::string opened_address() {
    for (int i = 0; i < 1000; ++i) {
      if (std::filesystem::exists(record)) {
        const std::string text = test::slurp(record);
        if (text.ends_with('\n')) return text.substr(0, text.find('\n'));
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // Runs the Chromium driver against `url`; returns what the page showed after the click.
  test::ProcessResult share(const std::string& url, const std::vector<std::string>& how) {
    std::vector<std::string> args{
        std::string(KESTROVA_TEST_SOURCE_DIR) + "/stand_ins/browser_location.py",
        kChromium.string(), url};
    args.insert(args.end(), how.begin(), how.end());
    test::ProcessOptions driver;
    driver.env = {{"HOME", sandbox.home().string()}};
    driver.timeout = 90s;
    return test::run_process("/usr/bin/python3", args, driver);
  }

  Json config() { return Json::parse(test::slurp(sandbox.config_path())); }

  test::Sandbox sandbox;
  std::filesystem::path record;
  test::ProcessOptions options;
};

TEST_F(LocationBrowserTest, SharedPositionIsStoredAsItsCell) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  test::Child kestrova(test::built_program("kestrova"),
                       {"location", "browser", "--latitude", "1", "--longitude", "2"}, options);
  const std::string url = opened_address();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  const test::ProcessResult browser = share(url, {"52.52", "13.405"});
  EXPECT_EQ(browser.status, 0) << browser.err;
  EXPECT_EQ(browser.out, "Location cell saved. You can close this window.\n");

  const test::ProcessResult r = kestrova.wait(30s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Location cell saved: 52.551,13.434\n");
  EXPECT_EQ(config()["location_mode"], "browser");
  EXPECT_EQ(config()["location_cell"], "52.551,13.434") << "the given coordinates are not used";
}

TEST_F(LocationBrowserTest, RefusalIsShownAndCtrlCEndsTheWait) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  test::ProcessResult r =
      test::run_process(test::built_program("kestrova"), {"language", "de"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string saved = test::slurp(sandbox.config_path());

  test::Child kestrova(test::built_program("kestrova"), {"location", "browser"}, options);
  const std::string url = opened_address();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const test::ProcessResult browser = share(url, {"deny"});
  EXPECT_EQ(browser.status, 0) << browser.err;
  EXPECT_TRUE(browser.out.starts_with("Keine Freigabe: ")) << browser.out;
  EXPECT_GT(browser.out.size(), std::string("Keine Freigabe: \n").size()) << browser.out;

  kestrova.send_signal(SIGINT);
  r = kestrova.wait(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::slurp(sandbox.config_path()), saved);
}

}  // namespace
}  // namespace kestrova
