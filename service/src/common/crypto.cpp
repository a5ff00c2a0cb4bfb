/*
 * HMAC-SHA256 and secret comparison on OpenSSL. hmac_sha256 returns the raw MAC bytes, and
 * secrets_equal compares SHA-256 digests with CRYPTO_memcmp.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

namespace marlin::crypto {

std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  // len is set by HMAC to the digest size, 32 bytes for SHA-256, though out has room for any
  // digest.
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // Hash first so the comparison takes the same time whatever the lengths.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> ha{}, hb{};
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), ha.data());
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), hb.data());
  // CRYPTO_memcmp reads all 32 bytes whatever they hold. Equal digests stand for equal secrets.
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

}  // namespace marlin::crypto
