#include "json/word_scan.h"

#include <gtest/gtest.h>

#include <cstring>

namespace json {
namespace {

uint64_t Word(const unsigned char (&bytes)[8]) {
  uint64_t x;
  std::memcpy(&x, bytes, 8);
  return x;
}

// One byte of every value at every place among plain letters: a test flags
// the word exactly when that byte is of its kind.
TEST(WordScanTest, FlagsEveryByteOfItsKindAndNoPlainWord) {
  for (int place = 0; place < 8; ++place) {
    for (int b = 0; b < 256; ++b) {
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << place);
      unsigned char bytes[8];
      std::memset(bytes, 'a', 8);
      bytes[place] = static_cast<unsigned char>(b);
      const uint64_t x = Word(bytes);
      EXPECT_EQ(HasZeroByte(x) != 0, b == 0);
      EXPECT_EQ(HasByte(x, '"') != 0, b == '"');
      EXPECT_EQ(HasByte(x, '\\') != 0, b == '\\');
      EXPECT_EQ(HasControlOrHigh(x) != 0, b < 0x20 || b >= 0x80);
    }
  }
  const unsigned char plain[8] = {' ', '~', '!', 'z', 'A', '0', '[', '}'};
  EXPECT_EQ(HasControlOrHigh(Word(plain)) | HasByte(Word(plain), '"'), 0u);
}

}  // namespace
}  // namespace json
