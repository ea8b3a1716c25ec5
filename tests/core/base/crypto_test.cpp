// SHA-256 and random bytes of whichever back end this build uses (libcrypto, CommonCrypto or
// BCrypt): the same known digests for each, whole and fed in pieces. The Windows test program
// runs this file too.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrova/core/base/crypto.hpp"

namespace kestrova::crypto {
namespace {

TEST(Crypto, Sha256KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The standard's examples (one and two blocks, a million times "a"), the empty input, and
  // inputs on both sides of the 55/56-byte edge where the length no longer fits the last block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60) + " (" + std::to_string(c.input.size()) + " bytes)");
    Sha256 whole;
    whole.update(c.input);
    EXPECT_EQ(whole.hex(), c.digest);
    // Pieces that cross the 64-byte blocks at odd places, with an empty piece after each.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4099}}) {
      if (piece == 1 && c.input.size() > 4096) continue;
      Sha256 pieces;
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        pieces.update(std::string_view(c.input).substr(at, piece));
        pieces.update({});
      }
      EXPECT_EQ(pieces.hex(), c.digest) << "in pieces of " << piece;
    }
  }
}

TEST(Crypto, RandomBytesDifferAndHexIsLowerCase) {
  unsigned char a[32] = {};
  unsigned char b[32] = {};
  random_bytes(a, sizeof a);
  random_bytes(b, sizeof b);
  EXPECT_NE(to_hex(a, sizeof a), to_hex(b, sizeof b));
  const unsigned char known[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(known, sizeof known), "000fa5ff");
}

}  // namespace
}  // namespace kestrova::crypto
