/*
 * Unit tests for configuration: the built-in defaults, JSON overrides reaching their fields,
 * rejected settings with the message each must name, loopback address detection and the shipped
 * example file. The table-driven tests run each case under SCOPED_TRACE, so a failure names its
 * case.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace marlin {
namespace {

TEST(Config, DefaultsServeLoopbackOfflineWithOpenKeys) {
  const Config c = default_config();
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(c.port, 8790);
  EXPECT_TRUE(c.tls_certificate.empty());
  EXPECT_TRUE(c.open_access);
  EXPECT_EQ(c.app_version, "2.0.5");
  EXPECT_FALSE(c.speech_upstream);
  EXPECT_EQ(c.espeak_path, "espeak-ng");
  EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"marlin://app.localhost", "http://marlin.localhost"}));
  // Each code in kModelCodes must be present and offline, and the count of 16 checks that no extra
  // models exist.
  ASSERT_EQ(c.models.size(), 16u);
  for (const auto& code : kModelCodes) {
    ASSERT_TRUE(c.models.count(code)) << code;
    EXPECT_EQ(c.models.at(code).kind, ProviderKind::offline) << code;
  }
  // No speech service of anyone's: the dictation URL is refused until one is set.
  EXPECT_EQ(c.dictation_scheme, "wss");
  EXPECT_EQ(c.dictation_host, "");
  EXPECT_EQ(c.dictation_app_id, "");
  EXPECT_EQ(c.dictation_api_key, "");
  EXPECT_EQ(c.dictation_api_secret, "");
  // With the dictation host and credentials empty, dictation_configured() must be false.
  EXPECT_FALSE(c.dictation_configured());
}

TEST(Config, EmptyObjectGivesDefaults) {
  // An empty object must change nothing, with port and model count the same as the defaults.
  const Config c = parse_config("{}");
  EXPECT_EQ(c.port, 8790);
  EXPECT_EQ(c.models.size(), 16u);
}

struct OverrideCase {
  const char* name;
  const char* json;
  // Each case pairs a JSON text with a predicate that inspects only the fields that text sets.
  std::function<bool(const Config&)> holds;
};

TEST(Config, OverridesReachTheirFields) {
  const std::vector<OverrideCase> cases = {
      {"port", R"({"listen":{"port":0}})", [](const Config& c) { return c.port == 0; }},
      {"ipv6 loopback", R"({"listen":{"address":"::1"}})", [](const Config& c) { return c.address == "::1"; }},
      {"origins", R"({"cors_origins":["https://a.example"]})",
       [](const Config& c) { return c.cors_origins == std::vector<std::string>{"https://a.example"}; }},
      {"limits", R"({"limits":{"max_body_bytes":2048,"max_connections":3,"idle_timeout_seconds":2}})",
       [](const Config& c) {
         return c.max_body_bytes == 2048 && c.max_connections == 3 && c.idle_timeout_seconds == 2;
       }},
      {"keys", R"({"access":{"mode":"keys","keys":["k1","k2"]}})",
       [](const Config& c) { return !c.open_access && c.access_keys.size() == 2; }},
      {"info", R"({"info":{"notice":"<b>hi</b>","app_version":"3.0"}})",
       [](const Config& c) { return c.notice == "<b>hi</b>" && c.app_version == "3.0"; }},
      {"openai model",
       R"({"models":{"kimi":{"provider":"openai","base_url":"http://127.0.0.1:9/v1","api_key":"sk","model":"m"}}})",
       [](const Config& c) {
         const auto& p = c.models.at("kimi");
         // The last check confirms that overriding one model leaves the others, here code 3,
         // offline.
         return p.kind == ProviderKind::openai && p.base_url == "http://127.0.0.1:9/v1" && p.api_key == "sk" &&
                p.model == "m" && c.models.at("3").kind == ProviderKind::offline;
       }},
      {"gemini", R"({"models":{"google":{"provider":"gemini","base_url":"http://127.0.0.1:9/v1beta"}}})",
       [](const Config& c) { return c.models.at("google").kind == ProviderKind::gemini; }},
      {"speech upstream", R"({"speech":{"provider":"upstream","url":"http://127.0.0.1:9/v1/audio/speech"}})",
       [](const Config& c) { return c.speech_upstream && !c.speech_url.empty(); }},
      {"dictation",
       R"({"dictation":{"scheme":"ws","host":"h.example","path":"/v2/iat","app_id":"a","api_key":"k","api_secret":"s"}})",
       [](const Config& c) {
         // Dictation counts as configured only when host, app id, key and secret are all set, as
         // the refused cases below show.
         return c.dictation_scheme == "ws" && c.dictation_host == "h.example" && c.dictation_app_id == "a" &&
                c.dictation_api_key == "k" && c.dictation_api_secret == "s" && c.dictation_configured();
       }},
      {"tls on public address",
       R"({"listen":{"address":"0.0.0.0","tls_certificate":"/c.pem","tls_private_key":"/k.pem"}})",
       [](const Config& c) { return c.address == "0.0.0.0"; }},
  };
  // Each case is parsed on its own, so one override cannot hide another's effect.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.holds(parse_config(tc.json)));
  }
}

struct BadCase {
  const char* json;
  // message_part is matched as a substring of what(), so the text can be any distinctive fragment
  // such as the dotted key path.
  const char* message_part;
};

TEST(Config, MistakesAreRefusedWithTheirKey) {
  // The two address cases show that a non-loopback address is refused without both a certificate
  // and a key; the TLS override case above is accepted with both.
  const std::vector<BadCase> cases = {
      {"not json", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"lisen":{}})", "unknown setting \"lisen\""},
      {R"({"listen":{"prot":1}})", "unknown setting \"listen.prot\""},
      {R"({"listen":{"port":"80"}})", "listen.port\" must be an integer"},
      {R"({"listen":{"port":70000}})", "listen.port\" must be between"},
      {R"({"listen":{"address":"0.0.0.0"}})", "needs TLS"},
      {R"({"listen":{"address":"192.0.2.1","tls_certificate":"/c.pem"}})", "needs TLS"},
      {R"({"listen":{"address":"localhost"}})", "must be an IP address"},
      {R"({"access":{"mode":"keys"}})", "access.keys\" is empty"},
      {R"({"access":{"mode":"closed"}})", "access.mode\" must be"},
      {R"({"models":{"3":{"provider":"openai"}}})", "models.3.base_url"},
      {R"({"models":{"3":{"provider":"magic","base_url":"x"}}})", "models.3.provider"},
      {R"({"models":{"gpt5":{}}})", "unknown setting \"models.gpt5\""},
      {R"({"speech":{"provider":"upstream"}})", "speech.url"},
      {R"({"dictation":{"scheme":"http"}})", "dictation.scheme"},
      {R"({"dictation":{"host":"h.example"}})", "\"dictation.app_id\" is needed"},
      {R"({"dictation":{"host":"h.example","app_id":"a","api_key":"k"}})", "\"dictation.api_secret\" is needed"},
      {R"({"dictation":{"app_id":"a","api_key":"k","api_secret":"s"}})", "\"dictation.host\" is needed"},
      {R"({"cors_origins":"http://x"})", "list of texts"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    try {
      parse_config(tc.json);
      // Reaching this line means the bad text parsed. Any exception other than ConfigError escapes
      // and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(Config, MissingFileIsAnError) { EXPECT_THROW(load_config_file("/nonexistent/marlin.json"), ConfigError); }

TEST(Config, LoopbackAddresses) {
  // Any 127.x.x.x address counts as loopback, while the wildcard addresses and host names do not.
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_address("127.1.2.3"));
  EXPECT_TRUE(is_loopback_address("::1"));
  EXPECT_FALSE(is_loopback_address("0.0.0.0"));
  EXPECT_FALSE(is_loopback_address("::"));
  EXPECT_FALSE(is_loopback_address("10.0.0.1"));
  EXPECT_FALSE(is_loopback_address("localhost"));
}

}  // namespace
}  // namespace marlin

namespace marlin {
namespace {
// The example shipped beside the service must stay a valid configuration.
TEST(Config, ShippedExampleParses) {
  // MARLIN_EXAMPLE_CONFIG is a path the build supplies. The test checks one model of each provider
  // kind.
  const Config c = load_config_file(MARLIN_EXAMPLE_CONFIG);
  EXPECT_EQ(c.models.at("kimi").kind, ProviderKind::openai);
  EXPECT_EQ(c.models.at("google").kind, ProviderKind::gemini);
  EXPECT_EQ(c.models.at("dalle").kind, ProviderKind::images);
  EXPECT_EQ(c.models.at("4").kind, ProviderKind::offline);
}
}  // namespace
}  // namespace marlin
