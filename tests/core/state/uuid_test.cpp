#include "kestrova/core/state/uuid.hpp"

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

constexpr const char* kCanonical = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";

TEST(UuidTest, ValidatesIntoCanonicalForm) {
  const struct {
    const char* input;
    std::optional<std::string> expected;
  } cases[] = {
      // Accepted forms.
      {kCanonical, kCanonical},
      {"1B4E28BA-2FA1-4D2B-883F-0016D3CCA427", kCanonical},
      {"1b4e28ba2fa14d2b883f0016d3cca427", kCanonical},
      {"{1b4e28ba-2fa1-4d2b-883f-0016d3cca427}", kCanonical},
      {"{1B4E28BA2FA14D2B883F0016D3CCA427}", kCanonical},
      {"urn:uuid:1b4e28ba-2fa1-4d2b-883f-0016d3cca427", kCanonical},
      {"URN:UUID:1b4e28ba2fa14d2b883f0016d3cca427", kCanonical},
      {"urn:uuid:{1b4e28ba-2fa1-4d2b-883f-0016d3cca427}", kCanonical},
      {"1b4e28ba-2fa1-4d2b-983f-0016d3cca427", "1b4e28ba-2fa1-4d2b-983f-0016d3cca427"},
      {"1b4e28ba-2fa1-4d2b-a83f-0016d3cca427", "1b4e28ba-2fa1-4d2b-a83f-0016d3cca427"},
      {"1b4e28ba-2fa1-4d2b-B83F-0016d3cca427", "1b4e28ba-2fa1-4d2b-b83f-0016d3cca427"},
      // Wrong version or variant.
      {"1b4e28ba-2fa1-1d2b-883f-0016d3cca427", std::nullopt},
      {"1b4e28ba-2fa1-5d2b-883f-0016d3cca427", std::nullopt},
      {"1b4e28ba-2fa1-4d2b-783f-0016d3cca427", std::nullopt},
      {"1b4e28ba-2fa1-4d2b-c83f-0016d3cca427", std::nullopt},
      {"00000000-0000-0000-0000-000000000000", std::nullopt},
      // Wrong lengths and groupings.
      {"", std::nullopt},
      {"1b4e28ba2fa14d2b883f0016d3cca42", std::nullopt},
      {"1b4e28ba2fa14d2b883f0016d3cca4271", std::nullopt},
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca42", std::nullopt},
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca4277", std::nullopt},
      {"1b4e28b-a2fa1-4d2b-883f-0016d3cca427", std::nullopt},
      {"1b4e28ba-2fa14d2b883f0016d3cca427", std::nullopt},
      {"1b4e-28ba-2fa1-4d2b-883f0016d3cca427", std::nullopt},
      // Stray characters.
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca42g", std::nullopt},
      {" 1b4e28ba-2fa1-4d2b-883f-0016d3cca427", std::nullopt},
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca427\n", std::nullopt},
      {"1b4e28ba 2fa1 4d2b 883f 0016d3cca427", std::nullopt},
      {"{1b4e28ba-2fa1-4d2b-883f-0016d3cca427", std::nullopt},
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca427}", std::nullopt},
      {"{1b4e28ba-2fa1-4d2b-883f-0016d3cca427]", std::nullopt},
      {"{{1b4e28ba-2fa1-4d2b-883f-0016d3cca427}}", std::nullopt},
      {"{urn:uuid:1b4e28ba-2fa1-4d2b-883f-0016d3cca427}", std::nullopt},
      {"uuid:1b4e28ba-2fa1-4d2b-883f-0016d3cca427", std::nullopt},
      {"urn:uuid:", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(valid_uuid4(c.input), c.expected);
  }
}

TEST(UuidTest, RandomUuidsAreValidAndDistinct) {
  // Enough draws that a version or variant left to chance would show.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = random_uuid4();
    EXPECT_EQ(valid_uuid4(uuid), uuid);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace kestrova
