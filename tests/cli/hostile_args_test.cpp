// Command-line values that must not reach config.json: a server address that is no UTF-8
// text, no http(s) address, names no host or would be read otherwise by the transfer
// library, coordinates off the globe.
#include <gtest/gtest.h>

#include "kestrova/text/json_forms.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::ProcessResult;

class HostileArgsTest : public ::testing::Test {
 protected:
  ProcessResult kestrova(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    return test::run_process(test::built_program("kestrova"), args, options);
  }

  test::Sandbox sandbox;
};

TEST_F(HostileArgsTest, AServerAddressIsCheckedBeforeItIsStored) {
  ASSERT_EQ(kestrova({"language", "en"}).status, 0);
  const std::string saved = test::slurp(sandbox.config_path());
  const struct {
    std::string value;
    std::string shown;
  } refused[] = {
      {"http://127.0.0.1:9/\xff", "http://127.0.0.1:9/\\xff"},
      {"ftp://127.0.0.1:9", "ftp://127.0.0.1:9"},
      {"127.0.0.1:9", "127.0.0.1:9"},
      {"http://127.0.0.1:9/a b", "http://127.0.0.1:9/a b"},
      {"http://127.0.0.1:9/\x01", "http://127.0.0.1:9/\\x01"},
      {"http://127.0.0.1:9/\u00a0", "http://127.0.0.1:9/\u00a0"},
      // No host once the trailing slashes are gone: the request's path would name one.
      {"http://", "http://"},
      {"http:///", "http:///"},
      {"https://", "https://"},
      {"http:///api/", "http:///api/"},
      {"http://?x", "http://?x"},
      {"http://user@:8080/x", "http://user@:8080/x"},
      // Read as another host, port or path by the transfer library once a request's path
      // is appended: user information, a query, a fragment, a decoded or rewritten host.
      {"http://127.0.0.1:9\\@evil.example", "http://127.0.0.1:9\\@evil.example"},
      {"http://127.0.0.1:9#frag", "http://127.0.0.1:9#frag"},
      {"http://127.0.0.1:9?q=1", "http://127.0.0.1:9?q=1"},
      {"http://127.0.0.1%2e:9", "http://127.0.0.1%2e:9"},
      {"http://0x7f.1:9", "http://0x7f.1:9"},
      {"http://127.0.0.1:65545", "http://127.0.0.1:65545"},
      {"http://127.0.0.1:9/x/../y", "http://127.0.0.1:9/x/../y"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.shown);
    const ProcessResult r = kestrova({"--server", c.value, "language", "en"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kestrova: error: argument --server: invalid address: '" + c.shown + "'"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test::slurp(sandbox.config_path()), saved);
  }
  // An empty value is ignored, a good one stored, and every later start works.
  EXPECT_EQ(kestrova({"--server", "", "language", "en"}).status, 0);
  EXPECT_EQ(kestrova({"--server", "http://[::1]:9//", "language", "en"}).status, 0);
  EXPECT_EQ(Json::parse(test::slurp(sandbox.config_path()))["server"], "http://[::1]:9");
  EXPECT_EQ(kestrova({"--server=HTTPS://127.0.0.1:9/x/", "language", "en"}).status, 0);
  const ProcessResult r = kestrova({"language", "de"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(test::slurp(sandbox.config_path()))["server"], "HTTPS://127.0.0.1:9/x");
}

TEST_F(HostileArgsTest, CoordinatesOffTheGlobeAreRefused) {
  ASSERT_EQ(kestrova({"language", "en"}).status, 0);
  const std::string saved = test::slurp(sandbox.config_path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"location", "manual", "--latitude", "1000", "--longitude",
                                 "-1000"},
        {"location", "manual", "--latitude", "91", "--longitude", "0"},
        {"location", "manual", "--latitude", "0", "--longitude", "-180.5"},
        {"location", "ip", "--latitude", "inf", "--longitude", "0"},
        {"location", "browser", "--latitude", "nan", "--longitude", "0"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = kestrova(args);
    EXPECT_NE(r.status, 0);
    if (r.status == 1) {
      EXPECT_EQ(r.err,
                "Error: The latitude must lie between -90 and 90 and the longitude between -180 "
                "and 180.\n");
    }
    EXPECT_EQ(test::slurp(sandbox.config_path()), saved);
  }
  const ProcessResult r =
      kestrova({"location", "manual", "--latitude", "-90", "--longitude", "180"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace kestrova
