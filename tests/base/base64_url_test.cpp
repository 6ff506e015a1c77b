/*
 * Checks the unpadded, URL-safe base64 pair by round trips over binary data and by the exact error
 * text for malformed input.
 */
#include <string>

#include <gtest/gtest.h>

#include "engine/base/base64_text.h"

namespace sorbel {
namespace {

TEST(Base64Url, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Steps by one up to 8 and wider after that, so lengths with each remainder modulo 3 occur.
  for (std::size_t len = 0; len <= bytes.size(); len += 1 + len / 8) {
    const std::string part = bytes.substr(bytes.size() - len);
    const std::string text = encode_base64url(part);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    auto back = decode_base64url(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, part);
  }
  // The bits 111110 111111 1111, the last group zero filled to 111100, are symbols 62, 63 and 60.
  EXPECT_EQ(encode_base64url("\xfb\xff"), "-_8");
}

TEST(Base64Url, RefusesOtherForms) {
  struct Base64UrlBad {
    const char* text;
    const char* error;
  };
  // Five symbols leave one over, whose 6 bits cannot fill a byte; "9" is 61, or 111101, whose two
  // unused low bits are not zero.
  for (auto [text, error] : {Base64UrlBad{"-_8=", "invalid symbol at offset 3"},
                             Base64UrlBad{"+_8", "invalid symbol at offset 0"},
                             Base64UrlBad{"-/8", "invalid symbol at offset 1"},
                             Base64UrlBad{"abcde", "invalid length 5"},
                             Base64UrlBad{"-_9", "invalid last symbol at offset 2"},
                             Base64UrlBad{"a b", "invalid symbol at offset 1"}}) {
    auto decoded = decode_base64url(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

}  // namespace
}  // namespace sorbel
