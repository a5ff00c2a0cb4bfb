#include <gtest/gtest.h>

#include <regex>

#include "core/options.hpp"
#include "core/text.hpp"

using namespace marlin::core;

TEST(Format, Verbs) {
    struct Case {
        std::string templ;
        std::vector<FormatArg> args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"exit status %d: %v %v", {0, "x", "denied"}, "exit status 0: x denied"},
        {"Creating environment failed with %08x: %s", {0x80070002u, "not found"},
         "Creating environment failed with 80070002: not found"},
        {"%08x", {255}, "000000ff"},
        {"kind %d", {3}, "kind 3"},
        {"%v and %s", {42, "t"}, "42 and t"},
        {"100%% sure", {}, "100% sure"},
        {"%s %s", {"only"}, "only %!s(MISSING)"},
        {"no verbs", {}, "no verbs"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatText(c.templ, c.args), c.want) << c.templ;
}

TEST(FatalLine, LocalDateTimeSpaceMessage) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 3;
    t.tm_sec = 9;
    EXPECT_EQ(fatalLine(t, "no index.html"), "2024/01/05 07:03:09 no index.html\n");
    std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} boom\n$)");
    EXPECT_TRUE(std::regex_match(fatalLine(localNow(), "boom"), shape));
}

TEST(Log, LevelsPrefixesAndSubLogs) {
    std::vector<std::string> lines;
    std::optional<int> exited;
    Log log(Level::Error, [&](std::string_view l) { lines.emplace_back(l); }, [&](int c) { exited = c; });
    log.write(Level::Trace, "t");
    log.write(Level::Debug, "d");
    log.write(Level::Info, "i");
    log.write(Level::Warning, "w");
    log.write(Level::Error, "e");
    ASSERT_EQ(lines, std::vector<std::string>{"ERR | e\n"});

    lines.clear();
    log.setLevel(Level::Trace);
    log.write(Level::Trace, "t");
    log.write(Level::Debug, "d");
    log.write(Level::Info, "i");
    log.writef(Level::Warning, "w%d", 2);
    log.sub("assets").error("gone");
    EXPECT_EQ(lines, (std::vector<std::string>{"TRA | t\n", "DEB | d\n", "INF | i\n", "WAR | w2\n", "ERR | assets | gone\n"}));
    EXPECT_FALSE(exited);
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
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 1024, 768, 0, 0},              // unset size
        {-5, 10, 0, 0, 0, 0, 1024, 10, 0, 0},             // only the bad dimension
        {800, 600, 1400, 800, 0, 0, 1400, 800, 1400, 800},  // raised to the minimum
        {3000, 2000, 0, 0, 1600, 900, 1600, 900, 0, 0},     // lowered to the maximum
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
        EXPECT_EQ(r.background, kWhite);
    }
    Options dark;
    dark.background = Color{1, 2, 3, 0};
    EXPECT_EQ(completed(dark).background, (Color{1, 2, 3, 0}));
}

TEST(Options, BackgroundAlpha) {
    EXPECT_EQ(effectiveBackground({10, 20, 30, 0}).a, 0);
    EXPECT_EQ(effectiveBackground({10, 20, 30, 1}).a, 255);
    EXPECT_EQ(effectiveBackground({10, 20, 30, 200}).a, 255);
}
