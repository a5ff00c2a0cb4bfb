/*
 * Unit tests for the request-signing helpers: HMAC-SHA256 against a published vector, content
 * comparison of secrets, the HTTP date format, and the signed dictation URL. The URL tests build a
 * DictationSigning and derive the signature origin from host, date and path. They check that
 * dictation_url carries the Base64 authorization header, the date and the host as percent-encoded
 * query parameters, and that these decode back to the same signed text.
 */
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "routes/dictation_url.hpp"

#include <gtest/gtest.h>

namespace marlin {
namespace {

// Renders each byte as two lowercase hex digits, high nibble first, so that a binary digest can be
// compared as text; for example, byte 0x5b gives '5' then 'b', and empty input gives an empty
// string.
std::string hex(const std::string& raw) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

TEST(Signing, HmacSha256MatchesRfc4231) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The "key-10" case checks that a shared prefix is not enough, so the lengths must match as well
// as the bytes.
TEST(Signing, SecretsCompareByContent) {
  EXPECT_TRUE(crypto::secrets_equal("key-1", "key-1"));
  EXPECT_FALSE(crypto::secrets_equal("key-1", "key-2"));
  EXPECT_FALSE(crypto::secrets_equal("key-1", "key-10"));
  EXPECT_FALSE(crypto::secrets_equal("", "x"));
}

TEST(Signing, HttpDateIsRfc1123Gmt) {
  // 2024-05-14 08:46:48 UTC
  const auto t = std::chrono::system_clock::from_time_t(1715676408);
  EXPECT_EQ(http_date(t), "Tue, 14 May 2024 08:46:48 GMT");
}

TEST(Signing, DictationUrlKnownAnswer) {
  const DictationSigning s{"wss", "iat-api.example.com", "/v2/iat", "key-abc", "secret-123"};
  const std::string date = "Tue, 14 May 2024 08:46:48 GMT";
  // The origin is three lines joined by \n with no trailing newline: the host header, the date
  // header, then a GET request line built from the path.
  EXPECT_EQ(dictation_signature_origin(s.host, date, s.path),
            "host: iat-api.example.com\ndate: Tue, 14 May 2024 08:46:48 GMT\nGET /v2/iat HTTP/1.1");
  // Expected values computed independently with the openssl command line.
  const std::string authorization =
      "YXBpX2tleT0ia2V5LWFiYyIsIGFsZ29yaXRobT0iaG1hYy1zaGEyNTYiLCBoZWFkZXJzPSJob3N0IGRhdGUgcmVxdWVzdC1saW5lIiwg"
      "c2lnbmF0dXJlPSJjTlcwZnJ6WnllbXFnekEweG5kWFRCNk1KenlTRlN1L1Y4anVNbk0vYzNRPSI=";
  // Query order is authorization, date, host, and the authorization value is percent-encoded
  // because Base64 text can hold '+', '/' and '='.
  EXPECT_EQ(dictation_url(s, date),
            "wss://iat-api.example.com/v2/iat?authorization=" + text::url_encode(authorization) +
                "&date=Tue%2C%2014%20May%202024%2008%3A46%3A48%20GMT&host=iat-api.example.com");
  // Decoding the header back confirms the signature is embedded as a quoted field inside it.
  const auto decoded = text::base64_decode(authorization);
  ASSERT_TRUE(decoded);
  EXPECT_NE(decoded->find("signature=\"cNW0frzZyemqgzA0xndXTB6MJzySFSu/V8juMnM/c3Q=\""), std::string::npos);
}

TEST(Signing, ParametersAreEncodedSoTheUrlParsesBack) {
  const DictationSigning s{"ws", "127.0.0.1:8791", "/v2/iat", "k", "s"};
  const std::string url = dictation_url(s, "Mon, 01 Jan 2024 00:00:00 GMT");
  // rfind with position 0 returns 0 only when the URL starts with the given prefix.
  ASSERT_EQ(url.rfind("ws://127.0.0.1:8791/v2/iat?", 0), 0u);
  const std::string query = url.substr(url.find('?') + 1);
  // No raw characters that would change the query's meaning.
  for (char c : query) EXPECT_EQ(std::string("+/ ,:").find(c), std::string::npos) << c;
  // The colon in host:port must be encoded as %3A like any other reserved character.
  EXPECT_NE(query.find("&host=127.0.0.1%3A8791"), std::string::npos);
  // Offset 14 is the length of "authorization=", so this takes the value up to the first '&'.
  const auto auth = text::url_decode(query.substr(14, query.find('&') - 14));
  ASSERT_TRUE(auth);
  const auto origin = text::base64_decode(*auth);
  ASSERT_TRUE(origin);
  // The signature is recomputed here as the Base64 of the HMAC of the origin keyed with the secret
  // "s", then the whole decoded header is compared.
  const std::string sig = text::base64_encode(
      crypto::hmac_sha256("s", dictation_signature_origin(s.host, "Mon, 01 Jan 2024 00:00:00 GMT", s.path)));
  EXPECT_EQ(*origin,
            "api_key=\"k\", algorithm=\"hmac-sha256\", headers=\"host date request-line\", signature=\"" + sig + "\"");
}

}  // namespace
}  // namespace marlin
