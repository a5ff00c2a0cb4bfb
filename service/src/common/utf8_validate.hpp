#pragma once
// Whether bytes are well-formed UTF-8, checked many bytes at a time where
// the machine allows it.
#include <cstddef>
#include <string_view>

namespace marlin::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view s);
namespace detail {
// The portable form, for machines without vector instructions; the tests
// hold the vector form to it.
bool is_valid_utf8_scalar(std::string_view s);
}  // namespace detail

// Expected sequence length from a lead byte, 0 when it cannot lead.
constexpr std::size_t utf8_sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

}  // namespace marlin::text
