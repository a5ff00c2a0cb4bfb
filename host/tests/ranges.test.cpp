/*
 * Checks parseRange, which turns a Range header and a content size into one of three kinds:
 * Satisfiable with clamped inclusive ranges, Unsatisfiable, or Ignored, where the header is
 * treated as absent. Each case is reported by its header, cut to 60 characters where it is long.
 */
#include <gtest/gtest.h>

#include "core/ranges.hpp"

using namespace marlin::core;
using Kind = RangeRequest::Kind;

TEST(Ranges, Parse) {
    struct Case {
        const char* header;
        std::uint64_t size;
        Kind kind;
        std::vector<ByteRange> ranges;
    };
    // Traced rules: an open end or an end past the content is clamped to size-1 (90-200 on 100
    // gives 90-99). A suffix longer than the content starts at 0. The unit name and spaces are
    // loose, and empty items are skipped. Any malformed item makes the whole header Ignored.
    // Unsatisfiable items are dropped, and only when none are left is the result Unsatisfiable; on
    // a zero size even 0- is unsatisfiable.
    const Case cases[] = {
        {"bytes=0-9", 6520, Kind::Satisfiable, {{0, 9}}},
        {"bytes=6510-", 6520, Kind::Satisfiable, {{6510, 6519}}},
        {"bytes=-10", 6520, Kind::Satisfiable, {{6510, 6519}}},
        {"bytes=-99999", 100, Kind::Satisfiable, {{0, 99}}},
        {"bytes=90-200", 100, Kind::Satisfiable, {{90, 99}}},
        {"BYTES = 0-0 , 5-6", 100, Kind::Satisfiable, {{0, 0}, {5, 6}}},
        {"bytes=0-1,,4-5", 100, Kind::Satisfiable, {{0, 1}, {4, 5}}},
        {"bytes=0-1,200-300", 100, Kind::Satisfiable, {{0, 1}}},  // the unsatisfiable one is dropped
        {"bytes=100-", 100, Kind::Unsatisfiable, {}},
        {"bytes=200-300,-0", 100, Kind::Unsatisfiable, {}},
        {"bytes=0-", 0, Kind::Unsatisfiable, {}},
        {"bytes=5-1", 100, Kind::Ignored, {}},  // last before first: not well formed
        {"bytes=a-b", 100, Kind::Ignored, {}},
        {"bytes=1", 100, Kind::Ignored, {}},
        {"bytes=", 100, Kind::Ignored, {}},
        {"bytes=--1", 100, Kind::Ignored, {}},
        {"items=0-9", 100, Kind::Ignored, {}},
        {"0-9", 100, Kind::Ignored, {}},
        {"bytes=0-1,x", 100, Kind::Ignored, {}},
    };
    for (const auto& c : cases) {
        RangeRequest r = parseRange(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        EXPECT_EQ(r.ranges, c.ranges) << c.header;
    }
}

TEST(Ranges, OverlappingOrTooManyMeanTheWholeContent) {
    auto repeated = [](const std::string& item, std::size_t n) {
        std::string h = "bytes=";
        for (std::size_t i = 0; i < n; ++i) h += (i ? "," : "") + item;
        return h;
    };
    // Builds n five-byte ranges ten apart, 0-4, 10-14 and so on. For n=16 the last is 150-154,
    // well inside the size of 1000, so only the count can fail the header.
    auto disjoint = [](std::size_t n) {
        std::string h = "bytes=";
        for (std::size_t i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 4);
        return h;
    };
    struct Case {
        std::string header;
        Kind kind;
        std::size_t count;
    };
    // Any overlap, a shared byte or a nested range in any order, makes the header Ignored, while
    // adjacent ranges pass. Sixteen disjoint ranges are accepted and seventeen are Ignored, so the
    // limit is sixteen.
    const Case cases[] = {
        {repeated("0-", 1000), Kind::Ignored, 0},  {repeated("0-", 2), Kind::Ignored, 0},
        {"bytes=0-10,10-20", Kind::Ignored, 0},     // byte 10 twice
        {"bytes=50-60,0-99", Kind::Ignored, 0},     // one inside another, out of order
        {"bytes=-10,95-", Kind::Ignored, 0},        // a suffix overlapping an open range
        {"bytes=0-9,10-19", Kind::Satisfiable, 2},  // adjacent is not overlapping
        {disjoint(16), Kind::Satisfiable, 16},     {disjoint(17), Kind::Ignored, 0},
        {repeated("-1", 17), Kind::Ignored, 0},
    };
    for (const auto& c : cases) {
        RangeRequest r = parseRange(c.header, 1000);
        EXPECT_EQ(r.kind, c.kind) << c.header.substr(0, 60);
        EXPECT_EQ(r.ranges.size(), c.count) << c.header.substr(0, 60);
    }
}
