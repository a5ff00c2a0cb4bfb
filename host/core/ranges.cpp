/*
 * Turns a Range header and a known content size into inclusive byte ranges. Each comma-separated
 * item is read as "first-last", "first-" or "-suffix". A malformed item, more than kMaxRanges
 * ranges or two overlapping ranges make the whole header Ignored. An item that starts past the end
 * is skipped, and a header whose items are all skipped is Unsatisfiable.
 */
#include "core/ranges.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <optional>

namespace marlin::core {

namespace {

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Nineteen decimal digits always fit in 64 bits, so v cannot overflow. Longer numbers are
// rejected, which makes the header Ignored.
std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}


}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
    RangeRequest ignored;
    auto eq = header.find('=');
    if (eq == std::string_view::npos || !equalsIgnoringCase(trimOws(header.substr(0, eq)), "bytes")) return ignored;
    std::string_view set = header.substr(eq + 1);
    RangeRequest out;
    bool any = false;
    std::size_t i = 0;
    while (i <= set.size()) {
        std::size_t comma = set.find(',', i);
        if (comma == std::string_view::npos) comma = set.size();
        std::string_view item = trimOws(set.substr(i, comma - i));
        i = comma + 1;
        if (item.empty()) continue;  // empty list elements are allowed
        any = true;
        auto dash = item.find('-');
        if (dash == std::string_view::npos) return ignored;
        std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
        // A suffix item asks for the last n bytes, capped at the size. "-500" of 300 bytes gives
        // 0-299, and of 1000 bytes gives 500-999.
        if (a.empty()) {
            auto suffix = digits(b);
            if (!suffix) return ignored;
            if (*suffix == 0 || size == 0) continue;  // unsatisfiable
            std::uint64_t n = *suffix > size ? size : *suffix;
            out.ranges.push_back({size - n, size - 1});
            if (out.ranges.size() > kMaxRanges) return ignored;
            continue;
        }
        auto first = digits(a);
        if (!first) return ignored;
        // An open end and an end past the content are both clamped to size-1, so "bytes=100-" of
        // 300 bytes gives 100-299. A last below first makes the header Ignored.
        std::uint64_t last = size == 0 ? 0 : size - 1;
        if (!b.empty()) {
            auto l = digits(b);
            if (!l || *l < *first) return ignored;
            if (*l < last) last = *l;
        }
        if (*first >= size) continue;  // unsatisfiable
        out.ranges.push_back({*first, last});
        if (out.ranges.size() > kMaxRanges) return ignored;
    }
    if (!any) return ignored;
    // Sorting a copy leaves the result in request order. Only a shared byte fails the check, so
    // adjacent ranges such as 0-9 and 10-19 are accepted.
    std::vector<ByteRange> sorted = out.ranges;
    std::sort(sorted.begin(), sorted.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
    for (std::size_t k = 1; k < sorted.size(); ++k)
        if (sorted[k].first <= sorted[k - 1].last) return ignored;
    out.kind = out.ranges.empty() ? RangeRequest::Kind::Unsatisfiable : RangeRequest::Kind::Satisfiable;
    return out;
}

}  // namespace marlin::core
