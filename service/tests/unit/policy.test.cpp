#include "routes/app.hpp"
#include "session/cors.hpp"
#include "session/ws_hub.hpp"
#include "store/usage_store.hpp"

#include <gtest/gtest.h>

namespace marlin {
namespace {

TEST(Cors, OnlyConfiguredOriginsExactly) {
  const std::vector<std::string> allowed = {"marlin://app.localhost", "http://marlin.localhost"};
  EXPECT_EQ(check_origin(allowed, ""), OriginVerdict::none);
  EXPECT_EQ(check_origin(allowed, "marlin://app.localhost"), OriginVerdict::allowed);
  EXPECT_EQ(check_origin(allowed, "http://marlin.localhost"), OriginVerdict::allowed);
  for (const char* other : {"https://marlin.localhost", "http://marlin.localhost:8080", "http://evil.example",
                            "http://marlin.localhost.evil.example", "null"}) {
    EXPECT_EQ(check_origin(allowed, other), OriginVerdict::refused) << other;
  }
}

TEST(AccessKeys, OpenModeAcceptsAnyKeysModeOnlyConfigured) {
  Config open = default_config();
  App a(open);
  EXPECT_TRUE(a.key_accepted(""));
  EXPECT_TRUE(a.key_accepted("whatever"));

  Config keys = default_config();
  keys.open_access = false;
  keys.access_keys = {"alpha", "beta"};
  App b(keys);
  EXPECT_TRUE(b.key_accepted("alpha"));
  EXPECT_TRUE(b.key_accepted("beta"));
  EXPECT_FALSE(b.key_accepted(""));
  EXPECT_FALSE(b.key_accepted("alph"));
  EXPECT_FALSE(b.key_accepted("alpha "));
}

class RecordingPeer : public WsPeer {
 public:
  void send(std::string m) override { got.push_back(std::move(m)); }
  std::vector<std::string> got;
};

TEST(WsHub, EveryPeerHearsEachChange) {
  WsHub hub;
  RecordingPeer a, b;
  hub.join(a);
  hub.join(b);
  hub.join(b);  // joining twice changes nothing
  hub.leave(a);
  EXPECT_EQ(a.got, (std::vector<std::string>{R"({"userNum":1})", R"({"userNum":2})"}));
  EXPECT_EQ(b.got, (std::vector<std::string>{R"({"userNum":2})", R"({"userNum":1})"}));
  EXPECT_EQ(hub.count(), 1u);
}

TEST(UsageStore, CountsPerCounterForToday) {
  UsageStore s(":memory:");
  EXPECT_EQ(s.today("gpt3"), 0);
  s.count("gpt3");
  s.count("gpt3");
  s.count("gpt4");
  EXPECT_EQ(s.today("gpt3"), 2);
  EXPECT_EQ(s.today("gpt4"), 1);
  EXPECT_EQ(s.today("gpt3'; DROP TABLE daily_use; --"), 0);
  EXPECT_EQ(s.today("gpt3"), 2);
}

TEST(UsageStore, KeepsCountsInItsFile) {
  const std::string path = testing::TempDir() + "marlin-usage-test.sqlite3";
  std::remove(path.c_str());
  {
    UsageStore s(path);
    s.count("gpt4");
  }
  UsageStore again(path);
  EXPECT_EQ(again.today("gpt4"), 1);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace marlin
