// Sets the HTTP library up once for the whole test program, as each program's main does,
// and keeps proxies of the surrounding environment away from the fake servers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "kestrova/core/transfer/http.hpp"

namespace kestrova::test {
namespace {

class HttpEnvironment : public ::testing::Environment {
 public:
  // Before the first test, while the program has no other thread.
  void SetUp() override {
    ::setenv("no_proxy", "*", 1);  // NOLINT(concurrency-mt-unsafe): see above
    ::setenv("NO_PROXY", "*", 1);  // NOLINT(concurrency-mt-unsafe): see above
    init_ = std::make_unique<http::GlobalInit>();
  }
  void TearDown() override { init_.reset(); }

 private:
  std::unique_ptr<http::GlobalInit> init_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

}  // namespace
}  // namespace kestrova::test
