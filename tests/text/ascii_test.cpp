// ASCII character rules: the values of hexadecimal digits, with the bytes next to each range.
#include <gtest/gtest.h>

#include "kestrova/text/ascii.hpp"

namespace kestrova {
namespace {

TEST(HexDigitValueTest, ReadsBothCasesAndNothingBesideThem) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {
      {'0', 0},  {'9', 9},   {'a', 10},    {'f', 15},    {'A', 10},    {'F', 15}, {'c', 12},
      {'/', -1}, {':', -1},  {'`', -1},    {'g', -1},    {'@', -1},    {'G', -1}, {' ', -1},
      {'x', -1}, {'\0', -1}, {'\x80', -1}, {'\xc1', -1}, {'\xe6', -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_digit_value(c.c), c.value) << static_cast<int>(static_cast<unsigned char>(c.c));
  }
}

}  // namespace
}  // namespace kestrova
