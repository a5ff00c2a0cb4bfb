/*
 * Tests the text and options helpers against tables of inputs and expected strings. The cases
 * cover the formatText verbs, the timestamp layout of fatalLine, and the level filter and prefixes
 * of Log. They also cover the size rules of completed, background alpha, the escaping and cutting
 * done by logValue, and level name parsing. Each Log test builds its Log around two lambdas that
 * record every written line and the exit code, so nothing is printed and no process exits.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/options.hpp"
#include "core/text.hpp"

using namespace marlin::core;

// Each template is checked against its arguments: %d and %v print the value as is, %08x prints
// zero-padded lowercase hex (255 gives "000000ff"), and %% prints one percent sign. A verb with no
// argument left prints "%!s(MISSING)".
TEST(Format, Verbs) {
    struct Case {
        std::string templ;
        std::vector<FormatArg> args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"exit status %d: %v %v", {0, "x", "denied"}, "exit status 0: x denied"},
        {"Creating environment failed with %08x: %s",
         {0x80070002u, "not found"},
         "Creating environment failed with 80070002: not found"},
        {"%08x", {255}, "000000ff"},
        {"kind %d", {3}, "kind 3"},
        {"%v and %s", {42, "t"}, "42 and t"},
        {"100%% sure", {}, "100% sure"},
        {"%s %s", {"only"}, "only %!s(MISSING)"},
        {"no verbs", {}, "no verbs"},
    };
    // The template is streamed into the failure message so a failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(formatText(c.templ, c.args), c.want) << c.templ;
}

// tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 must print as
// "2024/01".
TEST(FatalLine, LocalDateTimeSpaceMessage) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 3;
    t.tm_sec = 9;
    EXPECT_EQ(fatalLine(t, "no index.html"), "2024/01/05 07:03:09 no index.html\n");
    // Only the layout is checked for localNow, since its digits depend on when the test runs.
    std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} boom\n$)");
    EXPECT_TRUE(std::regex_match(fatalLine(localNow(), "boom"), shape));
}

TEST(Log, LevelsPrefixesAndSubLogs) {
    std::vector<std::string> lines;
    std::optional<int> exited;
    // The arguments are the threshold level, a sink that receives each finished line, and a
    // callback that receives the exit code.
    Log log(
        Level::Error, [&](std::string_view l) { lines.emplace_back(l); }, [&](int c) { exited = c; });
    log.write(Level::Trace, "t");
    log.write(Level::Debug, "d");
    log.write(Level::Info, "i");
    log.write(Level::Warning, "w");
    log.write(Level::Error, "e");
    // At the Error threshold only Error passes. Each line starts with a three-letter level tag and
    // " | ", and ends in a newline.
    ASSERT_EQ(lines, std::vector<std::string>{"ERR | e\n"});

    lines.clear();
    log.setLevel(Level::Trace);
    log.write(Level::Trace, "t");
    log.write(Level::Debug, "d");
    log.write(Level::Info, "i");
    log.writef(Level::Warning, "w%d", 2);
    // A sub-log puts its name between the level tag and the message, each followed by " | ".
    log.sub("assets").error("gone");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"TRA | t\n", "DEB | d\n", "INF | i\n", "WAR | w2\n", "ERR | assets | gone\n"}));
    // Nothing below fatal may call the exit callback.
    EXPECT_FALSE(exited);
    // fatal writes a FAT line and then calls the exit callback with 1.
    log.fatal("over");
    EXPECT_EQ(lines.back(), "FAT | over\n");
    EXPECT_EQ(exited, 1);
}

TEST(Options, HostValuesAndCompletion) {
    Options host = hostOptions();
    EXPECT_EQ(host.title, "marlin-desk");
    Options done = completed(host);
    EXPECT_EQ(done.width, 1400);
    EXPECT_EQ(done.height, 868);
    EXPECT_EQ(done.minWidth, 1400);
    EXPECT_EQ(done.minHeight, 800);
    EXPECT_EQ(done.background, kWhite);
    EXPECT_EQ(done.logLevelProduction, Level::Error);  // the one rule that changes the host's values

    struct Case {
        int w, h, minW, minH, maxW, maxH;
        int wantW, wantH, wantMinW, wantMinH;
    };
    // Columns are width, height, min and max sizes, then the expected size and minimum. A
    // dimension of 0 or below becomes 1024 or 768 independently of the other dimension. The size
    // is then kept between the minimum and the maximum. When the minimum exceeds the maximum, the
    // maximum wins and the minimum is lowered to it: 500x500 with min 1000x1000 and max 800x700
    // gives 800x700 with min 800x700.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 1024, 768, 0, 0},                   // unset size
        {-5, 10, 0, 0, 0, 0, 1024, 10, 0, 0},                  // only the bad dimension
        {800, 600, 1400, 800, 0, 0, 1400, 800, 1400, 800},     // raised to the minimum
        {3000, 2000, 0, 0, 1600, 900, 1600, 900, 0, 0},        // lowered to the maximum
        {500, 500, 1000, 1000, 800, 700, 800, 700, 800, 700},  // minimum above maximum
    };
    for (const auto& c : cases) {
        Options o;
        o.width = c.w;
        o.height = c.h;
        o.minWidth = c.minW;
        o.minHeight = c.minH;
        o.maxWidth = c.maxW;
        o.maxHeight = c.maxH;
        Options r = completed(o);
        EXPECT_EQ(r.width, c.wantW);
        EXPECT_EQ(r.height, c.wantH);
        EXPECT_EQ(r.minWidth, c.wantMinW);
        EXPECT_EQ(r.minHeight, c.wantMinH);
        // An unset background always completes to kWhite.
        EXPECT_EQ(r.background, kWhite);
    }
    Options dark;
    // A background that was set is kept even with alpha 0.
    dark.background = Color{1, 2, 3, 0};
    EXPECT_EQ(completed(dark).background, (Color{1, 2, 3, 0}));
}

TEST(Options, BackgroundAlpha) {
    // Alpha 0 stays 0, and any other alpha (1 or 200) becomes 255.
    EXPECT_EQ(effectiveBackground({10, 20, 30, 0}).a, 0);
    EXPECT_EQ(effectiveBackground({10, 20, 30, 1}).a, 255);
    EXPECT_EQ(effectiveBackground({10, 20, 30, 200}).a, 255);
}

TEST(LogValue, ControlCharactersEscapedLongValuesCut) {
    const std::string mib(1 << 20, 'a');
    struct Case {
        const char* name;
        std::string value;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"plain", "/public/js/xf.js", "/public/js/xf.js"},
        {"a decoded %0a forging a line", "/x\nERR | forged", "/x\\x0aERR | forged"},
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
         "b",
         "a\\xff\\xe4\\xb8b"},
        {"1 MiB name", mib, std::string(256, 'a') + "... (1048576 bytes)"},
        {"exactly at the limit", std::string(256, 'b'), std::string(256, 'b')},
        // 85 three-byte characters are 255 bytes: the 86th would end past 256, so it is left out whole.
        {"never cut inside a character",
         [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "中";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 85; ++i) s += "中";
             return s + "... (300 bytes)";
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(logValue(c.value), c.want) << c.name;
}

TEST(Log, EveryValueIsEscapedAndBounded) {
    std::vector<std::string> lines;
    Log log(
        Level::Error, [&](std::string_view l) { lines.emplace_back(l); }, [](int) {});
    // Only the %s argument is escaped and cut; the template text around it is left whole.
    log.writef(Level::Error, "method '%s' not registered (%d)", "Greet\r\nERR | forged\x1b[2J" + std::string(1000, 'x'), 7);
    log.sub("assets").error("GET /a\nb: status 500");
    log.fatal("boom\n");
    ASSERT_EQ(lines.size(), 3u);
    // The 256-byte limit counts raw bytes before escaping. "Greet\r\nERR | forged\x1b[2J" is 23
    // raw bytes, so 233 x's follow it, and 23 + 1000 = 1023 is the length reported.
    EXPECT_EQ(lines[0], "ERR | method 'Greet\\x0d\\x0aERR | forged\\x1b[2J" + std::string(256 - 23, 'x') +
                            "... (1023 bytes)' not registered (7)\n");
    EXPECT_EQ(lines[1], "ERR | assets | GET /a\\x0ab: status 500\n");
    // The message's own newline is escaped, and the one real newline is added after it.
    EXPECT_EQ(lines[2], "FAT | boom\\x0a\n");
}

TEST(LogValue, LevelNames) {
    // Names match regardless of case. Unknown or empty names give nullopt rather than a default
    // level.
    EXPECT_EQ(levelNamed("info"), Level::Info);
    EXPECT_EQ(levelNamed("TRACE"), Level::Trace);
    EXPECT_EQ(levelNamed("error"), Level::Error);
    EXPECT_EQ(levelNamed("verbose"), std::nullopt);
    EXPECT_EQ(levelNamed(""), std::nullopt);
}
