#pragma once
// Byte ranges of HTTP (RFC 9110) for content held in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marlin::core {

struct ByteRange {
    std::uint64_t first = 0, last = 0;  // inclusive
    bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
    enum class Kind {
        Ignored,        // absent, another unit or not well formed: the whole content
        Satisfiable,    // ranges holds at least one range
        Unsatisfiable,  // 416
    } kind = Kind::Ignored;
    std::vector<ByteRange> ranges;
};

// More ranges than this, or two that share a byte, are answered with the whole content (RFC 9110
// lets a server ignore Range), so no answer holds more than the content and a few part headers.
inline constexpr std::size_t kMaxRanges = 16;

RangeRequest parseRange(std::string_view header, std::uint64_t size);

}  // namespace marlin::core
