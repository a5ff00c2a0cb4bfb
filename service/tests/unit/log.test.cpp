/*
 * Tests the logger through a captured sink: the line format, the level threshold and level-name
 * parsing.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

struct CapturedLog : ::testing::Test {
  std::vector<std::string> lines;
  // Each line the logger emits is appended to lines instead of being written out.
  void SetUp() override {
    marlin::log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    marlin::log::set_sink(nullptr);
    // The sink and threshold are global, so both are reset here to keep later tests unaffected.
    marlin::log::set_threshold(marlin::log::level::info);
  }
};

TEST_F(CapturedLog, LinesCarryTimeAndLevelAndStayOneLine) {
  marlin::log::warn("speech: exit ", 3, " after\nforged");
  marlin::log::error("plain");
  ASSERT_EQ(lines.size(), 2u);
  // The embedded newline must come out as a space, so one call always yields one line ending in a
  // single newline.
  const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WRN speech: exit 3 after forged\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  // The timestamp, such as 2024-01-02T03:04:05.678Z, is 24 characters, so substr(24) starts at the
  // space before the level tag.
  EXPECT_EQ(lines[1].substr(24), " ERR plain\n");
}

TEST_F(CapturedLog, ThresholdDropsLowerLevels) {
  // The default threshold is info, so debug is dropped until the threshold is lowered.
  marlin::log::debug("hidden by default");
  marlin::log::set_threshold(marlin::log::level::error);
  marlin::log::warn("hidden");
  marlin::log::error("kept");
  marlin::log::set_threshold(marlin::log::level::debug);
  marlin::log::debug("now shown");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" ERR kept"), std::string::npos);
  EXPECT_NE(lines[1].find(" DBG now shown"), std::string::npos);
}

TEST(LogLevel, Names) {
  EXPECT_EQ(marlin::log::parse_level("warn"), marlin::log::level::warn);
  EXPECT_EQ(marlin::log::parse_level("debug"), marlin::log::level::debug);
  // Parsing is case-sensitive, and both an unknown name and the empty string give nullopt.
  EXPECT_EQ(marlin::log::parse_level("WARN"), std::nullopt);
  EXPECT_EQ(marlin::log::parse_level(""), std::nullopt);
}

}  // namespace
