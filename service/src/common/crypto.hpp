#pragma once
#include <string>
#include <string_view>

namespace marlin::crypto {

// Raw 32-byte HMAC-SHA256 of message under key.
std::string hmac_sha256(std::string_view key, std::string_view message);

// Compares two secrets without leaking where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace marlin::crypto
