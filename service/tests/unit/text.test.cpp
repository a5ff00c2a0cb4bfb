#include "common/text.hpp"

#include <gtest/gtest.h>

namespace marlin::text {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"中文 и ü 😀", true},
      {"\xE4\xB8", false},          // cut short
      {"\xC0\xAF", false},          // overlong slash
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, CompletePrefixHoldsBackAPartialCharacter) {
  const std::string s = "a中😀";  // 1 + 3 + 4 bytes
  struct Case {
    std::size_t cut;
    std::size_t prefix;
  };
  const std::vector<Case> cases = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(complete_utf8_prefix(std::string_view(s).substr(0, c.cut)), c.prefix) << "cut " << c.cut;
  }
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  EXPECT_EQ(truncate_utf8("中文字", 7), "中文");
  EXPECT_EQ(truncate_utf8("中文字", 9), "中文字");
  EXPECT_EQ(truncate_utf8("abc", 2), "ab");
}

TEST(Text, HtmlEscape) {
  EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(Text, Base64Vectors) {
  // RFC 4648 section 10.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, b64] : cases) {
    EXPECT_EQ(base64_encode(plain), b64);
    EXPECT_EQ(base64_decode(b64), plain);
  }
  EXPECT_FALSE(base64_decode("Zm9v!"));
  EXPECT_FALSE(base64_decode("Zg==Zg"));
  const std::string binary("\x00\xFF\x10\x80", 4);
  EXPECT_EQ(base64_decode(base64_encode(binary)), binary);
}

TEST(Text, UrlEncodingRoundTrip) {
  EXPECT_EQ(url_encode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(url_encode("a b+c/=&?"), "a%20b%2Bc%2F%3D%26%3F");
  EXPECT_EQ(url_encode("中"), "%E4%B8%AD");
  EXPECT_EQ(url_decode("a%20b%2Bc"), "a b+c");
  EXPECT_EQ(url_decode(url_encode("Tue, 14 May 2024 08:46:48 GMT")), "Tue, 14 May 2024 08:46:48 GMT");
  EXPECT_FALSE(url_decode("%4"));
  EXPECT_FALSE(url_decode("%zz"));
}

}  // namespace
}  // namespace marlin::text
