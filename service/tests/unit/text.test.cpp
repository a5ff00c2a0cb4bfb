/*
 * Unit tests for the text helpers: UTF-8 validation, prefix and truncation functions that keep
 * characters whole, HTML escaping, Base64, percent-encoding and log_value. The validator is
 * checked against fixed cases and then against Boost.JSON's string parser as a reference, for both
 * is_valid_utf8 and detail::is_valid_utf8_scalar. Those checks cover sequences placed around
 * 32-byte block edges and seeded random bytes. The log_value cases show control bytes and
 * non-UTF-8 bytes turned into escapes, and long values cut at 256 bytes with the original size
 * appended.
 */
#include "common/text.hpp"
#include "common/utf8_validate.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <random>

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

// Boost.JSON's own check of string contents is the reference: the bytes
// (no quote, backslash or control among them) inside a JSON string.
bool reference_valid(const std::string& bytes) {
  // The error-code overload of parse reports failure through ec instead of throwing.
  boost::system::error_code ec;
  boost::json::parse("\"" + bytes + "\"", ec);
  return !ec;
}

TEST(Utf8, AgreesWithAJsonParserOnEveryLengthAndCut) {
  // Pieces placed at every offset around the 32-byte blocks the vector
  // form reads, so that sequences straddle block ends and the end itself.
  const std::vector<std::string> pieces = {
      "a",
      "\xC3\xA9",
      "\xE4\xB8\xAD",
      "\xF0\x9F\x98\x80",
      "\xEF\xBF\xBF",
      "\xF4\x8F\xBF\xBF",  // valid
      "\xE4\xB8",
      "\xF0\x9F\x98",
      "\xC3",
      "\x80",
      "\xBF\xBF",  // cut or stray
      "\xC0\xAF",
      "\xC1\xBF",
      "\xE0\x9F\xBF",
      "\xF0\x8F\xBF\xBF",  // overlong
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\xE4\x41\xAD",
      "\xF0\x9F\x41\x80",
  };
  // 24 pieces, offsets 0 to 70, two fillers and four tail lengths give 24 × 71 × 2 × 4 = 13632
  // checks, which is why the bound below holds.
  std::size_t checked = 0;
  for (const auto& piece : pieces) {
    for (std::size_t before = 0; before <= 70; ++before) {
      for (const std::string& filler : {std::string("x"), std::string("\xE4\xB8\xAD")}) {
        std::string s;
        while (s.size() < before) s += filler;
        s += piece;
        for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{40}}) {
          const std::string t = s + std::string(after, 'y');
          const bool want = reference_valid(t);
          ASSERT_EQ(is_valid_utf8(t), want) << testing::PrintToString(t);
          // Checking the scalar form too shows that the vector path and the scalar path agree on
          // every input.
          ASSERT_EQ(detail::is_valid_utf8_scalar(t), want) << testing::PrintToString(t);
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 10000u);
}

TEST(Utf8, AgreesWithAJsonParserOnRandomBytes) {
  // Mostly well-formed text with a stray byte now and then, lengths up to
  // a few blocks; the seed is fixed so that a failure can be replayed.
  std::mt19937 rng(12345);
  const std::vector<std::string> chars = {"a", "Z", " ", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  std::size_t invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Each string has 0 to 119 characters of 1 to 4 bytes, so lengths reach a few 32-byte blocks.
    const int n = static_cast<int>(rng() % 120);
    for (int i = 0; i < n; ++i) {
      // About one position in 40 gets a lone byte from 0x80 to 0xFF, which is either a stray
      // continuation byte or a lead byte whose continuation bytes may be missing.
      if (rng() % 40 == 0) {
        s += static_cast<char>(0x80 + rng() % 0x80);
      } else {
        s += chars[rng() % chars.size()];
      }
    }
    const bool want = reference_valid(s);
    invalid += want ? 0 : 1;
    ASSERT_EQ(is_valid_utf8(s), want) << testing::PrintToString(s);
    ASSERT_EQ(detail::is_valid_utf8_scalar(s), want) << testing::PrintToString(s);
  }
  EXPECT_GT(invalid, 1000u);  // both verdicts were exercised
}

TEST(Utf8, CompletePrefixHoldsBackAPartialCharacter) {
  const std::string s = "a中😀";  // 1 + 3 + 4 bytes
  struct Case {
    std::size_t cut;
    std::size_t prefix;
  };
  // A cut at 2 or 3 falls inside 中 (bytes 1 to 3), so the prefix stays at 1; a cut at 5 to 7 falls
  // inside 😀, so the prefix stays at 4.
  const std::vector<Case> cases = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(complete_utf8_prefix(std::string_view(s).substr(0, c.cut)), c.prefix) << "cut " << c.cut;
  }
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  // Each 中 is three bytes: a limit of 7 fits two characters (6 bytes), since the third would end
  // at byte 9.
  EXPECT_EQ(truncate_utf8("中文字", 7), "中文");
  EXPECT_EQ(truncate_utf8("中文字", 9), "中文字");
  EXPECT_EQ(truncate_utf8("abc", 2), "ab");
}

TEST(Text, HtmlEscape) {
  EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(Text, Base64Vectors) {
  // RFC 4648 section 10.
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, b64] : cases) {
    EXPECT_EQ(base64_encode(plain), b64);
    EXPECT_EQ(base64_decode(b64), plain);
  }
  // '!' is outside the Base64 alphabet, and "Zg==Zg" has data after its padding; both must fail
  // instead of decoding partly.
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
  // "%4" has only one hex digit and "%zz" has no hex digits, so both decodes fail.
  EXPECT_FALSE(url_decode("%4"));
  EXPECT_FALSE(url_decode("%zz"));
}

TEST(LogValue, ControlCharactersEscapedLongValuesCut) {
  const std::string mib(1 << 20, 'm');
  std::string han100, han85;
  for (int i = 0; i < 100; ++i) han100 += "中";
  for (int i = 0; i < 85; ++i) han85 += "中";
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  // For the Han case, 100 characters make 300 bytes; 85 characters end at byte 255, and an 86th
  // would end at 258, past the 256 limit, so the cut keeps 85.
  const std::vector<Case> cases = {
      {"plain", "upstream for model gpt-4o", "upstream for model gpt-4o"},
      {"a decoded %0a forging a line", "/x\nmarlin-service: forged", "/x\\x0amarlin-service: forged"},
      {"terminal colours", "\x1b[31mred", "\\x1b[31mred"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"tab and NUL", std::string("a\tb\0c", 5), "a\\x09b\\x00c"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 control (CSI)",
       "a\xc2\x9b"
       "31m",
       "a\\u009b31m"},
      {"a backslash cannot fake an escape", "a\\x0a", "a\\\\x0a"},
      {"UTF-8 kept", "中文 ü 😀 \xc2\xa0", "中文 ü 😀 \xc2\xa0"},
      {"bytes that are not UTF-8",
       "a\xff\xe4\xb8"
       "b\xed\xa0\x80",
       "a\\xff\\xe4\\xb8b\\xed\\xa0\\x80"},
      {"1 MiB name", mib, std::string(256, 'm') + "... (1048576 bytes)"},
      {"exactly at the limit", std::string(256, 'b'), std::string(256, 'b')},
      {"never cut inside a character", han100, han85 + "... (300 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_value(c.value), c.want) << c.name;
  // A second argument replaces the default limit: "abcdef" with 3 keeps "abc" and reports the
  // original 6 bytes.
  EXPECT_EQ(log_value("abcdef", 3), "abc... (6 bytes)");
}

}  // namespace
}  // namespace marlin::text
