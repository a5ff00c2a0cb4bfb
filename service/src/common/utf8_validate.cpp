// The UTF-8 check: 32 bytes at a time with AVX2 where the processor has
// it, otherwise one byte at a time with a skip over ASCII runs.
#include "common/utf8_validate.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace marlin::text {

namespace {

// One byte at a time, with a word-at-a-time skip over ASCII runs.
bool valid_utf8_scalar(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    if (*p < 0x80) {
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if ((w & 0x8080808080808080ULL) != 0) break;
        p += 8;
      }
      while (p < end && *p < 0x80) ++p;
      continue;
    }
    const unsigned char c = *p;
    const std::size_t len = utf8_sequence_length(c);
    if (len == 0 || static_cast<std::size_t>(end - p) < len) return false;
    const unsigned char c1 = p[1];
    // The second byte's range depends on the lead: overlongs, surrogates
    // and values above U+10FFFF are refused here.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
    else if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MARLIN_UTF8_AVX2 1
#define MARLIN_AVX2 __attribute__((target("avx2")))

// 32 bytes at a time by table look-ups on the high and low nibbles of each
// byte and its predecessor (the published "lookup" method): each kind of
// error sets one bit in all three tables, so one AND finds them.
constexpr std::uint8_t kTooShort = 1 << 0;
constexpr std::uint8_t kTooLong = 1 << 1;
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;
constexpr std::uint8_t kTwoConts = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;

// Indexed by the high nibble of the first byte of a pair.
constexpr std::array<std::uint8_t, 16> kByte1High = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,  // ASCII
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,  // continuation
    kTooShort | kOverlong2,
    kTooShort,                                            // two-byte lead
    kTooShort | kOverlong3 | kSurrogate,                  // three-byte lead
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};  // four-byte lead
// Indexed by the low nibble of the first byte.
constexpr std::array<std::uint8_t, 16> kByte1Low = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                                    kCarry | kOverlong2,
                                                    kCarry,
                                                    kCarry,
                                                    kCarry | kTooLarge,
                                                    kLarge,
                                                    kLarge,
                                                    kLarge,
                                                    kLarge,
                                                    kLarge,
                                                    kLarge,
                                                    kLarge,
                                                    kLarge,
                                                    kLarge | kSurrogate,
                                                    kLarge,
                                                    kLarge};
// Indexed by the high nibble of the second byte.
constexpr std::array<std::uint8_t, 16> kByte2High = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};

MARLIN_AVX2 inline __m256i table_of(const std::array<std::uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

MARLIN_AVX2 inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The errors of one block, given the block before it.
MARLIN_AVX2 inline __m256i block_errors(__m256i input, __m256i prev_input, __m256i b1h_table, __m256i b1l_table,
                                        __m256i b2h_table) {
  // The input shifted by one, two and three bytes, the previous block's
  // tail coming in at the front.
  const __m256i carried = _mm256_permute2x128_si256(prev_input, input, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(input, carried, 15);
  const __m256i prev2 = _mm256_alignr_epi8(input, carried, 14);
  const __m256i prev3 = _mm256_alignr_epi8(input, carried, 13);
  const __m256i b1h = _mm256_shuffle_epi8(b1h_table, high_nibbles(prev1));
  const __m256i b1l = _mm256_shuffle_epi8(b1l_table, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  const __m256i b2h = _mm256_shuffle_epi8(b2h_table, high_nibbles(input));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
  // Third and fourth bytes of a sequence must be continuations.
  const __m256i must23 = _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                                         _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80))));
  return _mm256_xor_si256(_mm256_and_si256(must23, _mm256_set1_epi8(static_cast<char>(0x80))), special);
}

MARLIN_AVX2 bool valid_utf8_avx2(const unsigned char* p, std::size_t n) {
  const __m256i b1h = table_of(kByte1High);
  const __m256i b1l = table_of(kByte1Low);
  const __m256i b2h = table_of(kByte2High);
  __m256i error = _mm256_setzero_si256();
  __m256i prev_input = _mm256_setzero_si256();
  std::size_t at = 0;
  for (; at + 32 <= n; at += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    // ASCII after ASCII: nothing to check.
    if (_mm256_movemask_epi8(_mm256_or_si256(input, prev_input)) != 0) {
      error = _mm256_or_si256(error, block_errors(input, prev_input, b1h, b1l, b2h));
    }
    prev_input = input;
  }
  // The tail padded with ASCII zeros (all zeros when there is none): a
  // sequence cut short by the end meets a zero within this block and shows
  // as too short.
  alignas(32) std::array<unsigned char, 32> tail{};
  std::memcpy(tail.data(), p + at, n - at);
  const __m256i last = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail.data()));
  error = _mm256_or_si256(error, block_errors(last, prev_input, b1h, b1l, b2h));
  return _mm256_testz_si256(error, error) != 0;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") != 0;
  return yes;
}
#endif

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
#ifdef MARLIN_UTF8_AVX2
  if (s.size() >= 32 && have_avx2()) return valid_utf8_avx2(p, s.size());
#endif
  return valid_utf8_scalar(p, p + s.size());
}

namespace detail {
bool is_valid_utf8_scalar(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return valid_utf8_scalar(p, p + s.size());
}
}  // namespace detail

}  // namespace marlin::text
