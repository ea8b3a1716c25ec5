// The server address check of the store (is_server_address): what it takes is read as one
// host, port and path by url_origin, the transfer library and a browser, each request's path
// appended; what it refuses never reaches config.json and is not used when found there.
#include <gtest/gtest.h>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::Sandbox;
using test::slurp;
using test::spit;

TEST(ServerAddressTest, AddressesThatEveryReaderReadsAlikeAreTaken) {
  for (const char* address : {
           "https://kestrova.tarnwick.example",
           "http://127.0.0.1:9",
           "http://127.0.0.1:9///",
           "HTTPS://Example.ORG:0443/base/",
           "http://host_1.example-2.:65535/a.b/..c/.../~x/%41@b",
           "http://localhost:",  // the scheme's port
           "http://0.0.0.0:0",
           "http://255.255.255.255",
           "http://1e100.net",
           "http://[::1]:9//",
           "http://[::]",
           "http://[2001:DB8::a:b]/x",
           "http://[1:2:3:4:5:6:7:8]",
           "http://[::ffff:127.0.0.1]",
           "http://[1:2:3:4:5:6::]",
           "https://b\u00fccher.example/api",
       }) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(is_server_address(address));
  }
}

TEST(ServerAddressTest, AddressesThatReadersWouldReadDifferentlyAreRefused) {
  for (const char* address :
       {// No host once the trailing slashes are gone.
        "http://", "https:///", "http:///api", "http://:9",
        // A backslash, a query or a fragment: the library reads another host, or the
        // request's path as part of the query or fragment.
        "http://127.0.0.1:9\\@evil.example", "http://h/a\\b", "http://127.0.0.1:9#frag",
        "http://127.0.0.1:9?q=1", "http://h/x?",
        // User information: one reader takes it away, another does not.
        "http://user@h", "http://u:p@h:9/", "http://@h", "http://127.0.0.1:9@evil.example",
        // A host that is decoded, or holds what the library refuses or splits at.
        "http://evil%2eexample", "http://h%41", "http://h|x", "http://h!x", "http://h:9:9",
        "http://[::1", "http://::1/", "http://h]",
        // IPv4 addresses in any form but dotted decimal, which the library rewrites.
        "http://0x7f.1", "http://127.1", "http://2130706433", "http://010.0.0.1",
        "http://127.0.0.01", "http://256.0.0.1", "http://1.2.3.4.5", "http://127.0.0.1.",
        "http://a.0x", "http://example.123",
        // IPv6 addresses that are none, or carry a zone.
        "http://[fe80::1%25eth0]", "http://[::g]", "http://[1:2:3:4:5:6:7:8:9]",
        "http://[1:2:3:4:5:6:7]", "http://[1::2::3]", "http://[1:::2]", "http://[:1::]",
        "http://[1:]", "http://[12345::]", "http://[1.2.3.4]", "http://[::1.2.3]",
        "http://[::1.2.3.4:5]", "http://[::1]x", "http://[]",
        // A port that is no number up to 65535.
        "http://h:65536", "http://h:99999", "http://h:-1", "http://h:+80", "http://h:8o",
        // Dot segments, which the library and browsers remove with the segment before.
        "http://h/a/..", "http://h/./x", "http://h/a/%2e%2E", "http://h/.%2e/x", "http://h/%2E/"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(is_server_address(address));
  }
}

TEST(ServerAddressTest, AStoredAddressThatIsRefusedFallsBackToTheDefault) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.data_dir());
  // An ordinary address is used and kept exactly as it is stored.
  spit(sandbox.config_path(), R"({"server": "HTTP://Kept.example:0080/base/", "language": "en"})");
  {
    Client client;
    EXPECT_EQ(client.config().server, "HTTP://Kept.example:0080/base/");
  }
  EXPECT_EQ(Json::parse(slurp(sandbox.config_path()))["server"], "HTTP://Kept.example:0080/base/");
  for (const char* stored : {"http://127.0.0.1:9\\@evil.example", "http://h:9#f", "ftp://h", ""}) {
    SCOPED_TRACE(stored);
    spit(sandbox.config_path(), Json{{"server", stored}, {"language", "en"}}.dump());
    Client client;
    EXPECT_EQ(client.config().server, client.build_settings().default_server);
    EXPECT_EQ(client.store().load().server, client.build_settings().default_server);
    EXPECT_EQ(Json::parse(slurp(sandbox.config_path()))["server"],
              client.build_settings().default_server);
  }
}

}  // namespace
}  // namespace kestrova
