/*
 * Checks the codec helpers with fixed inputs: base64 in both directions, random bytes from the
 * system, and hex digests.
 */
#include "support/codec.h"

#include <gtest/gtest.h>

namespace tellvane::codec {
namespace {

TEST(Codec, Base64RoundTripsEveryPaddingLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Codec, Base64DecodingIgnoresLineBreaksAndRejectsGarbage) {
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy\n"), "foobar");
  for (const char* garbage : {"Zm9", "Zm9*", "Zm=v", "Zg==Zg==", "===="})
    EXPECT_FALSE(base64_decode(garbage)) << garbage;
}

TEST(Codec, RandomBytesComeFromTheSystemSource) {
  const std::string a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws being equal is vanishingly unlikely, so inequality shows the output is not
  // fixed.
  EXPECT_NE(a, b);
}

TEST(Codec, DigestsAreLowerCaseHex) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace tellvane::codec
