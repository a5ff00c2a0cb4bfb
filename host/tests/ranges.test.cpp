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
        {"bytes=5-1", 100, Kind::Ignored, {}},   // last before first: not well formed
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
