/*
 * Tests json_text::append under both control-character policies, checking the escaped form against
 * Boost.JSON and the dropping form against fixed cases.
 */
#include "common/json_string.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using marlin::json_text::append;
using marlin::json_text::controls;

std::string written(std::string_view s, controls policy) {
  std::string out = "prefix:";
  append(out, s, policy);
  return out;
}

TEST(JsonString, EscapedFormIsWhatBoostJsonWritesForEveryAsciiByte) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xE4\xB8\xAD tail";  // UTF-8 is copied as it is
  // Windows of 9 bytes start every 7, so they overlap and none splits the three-byte sequence at
  // bytes 128 to 130.
  for (std::size_t cut = 0; cut <= all.size(); cut += 7) {
    const std::string piece = all.substr(cut, 9);
    EXPECT_EQ(written(piece, controls::escape), "prefix:" + boost::json::serialize(boost::json::string(piece)))
        << "from byte " << cut;
  }
}

TEST(JsonString, DroppedControlsLeaveTheTextsOwnWhitespace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"a\tb\nc\fd\re", R"("a\tb\nc\fd\re")"},
      {std::string_view("x\0y\x01\x08z\x1f", 7), R"("xyz")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\x7f stays", "\"\x7f stays\""},
  };
  // Tab, newline, form feed and return are still written as escapes. Only the other controls below
  // 0x20 disappear.
  for (const auto& c : cases) EXPECT_EQ(written(c.in, controls::drop), "prefix:" + std::string(c.out)) << c.out;
}

}  // namespace
