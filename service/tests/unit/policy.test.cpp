/*
 * Checks four policy pieces: exact origin matching for CORS, access-key acceptance in App, WsHub's
 * gathered broadcast of the peer count, and UsageStore's daily counts per counter in SQLite. The
 * hub tests run an io_context until its pending timer work is done; the store tests use an
 * in-memory database or temporary files that they remove.
 */
#include "routes/app.hpp"
#include "session/cors.hpp"
#include "session/ws_hub.hpp"
#include "store/usage_store.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

namespace marlin {
namespace {

TEST(Cors, OnlyConfiguredOriginsExactly) {
  const std::vector<std::string> allowed = {"marlin://app.localhost", "http://marlin.localhost"};
  // An empty Origin gives none, which is kept apart from refused.
  EXPECT_EQ(check_origin(allowed, ""), OriginVerdict::none);
  EXPECT_EQ(check_origin(allowed, "marlin://app.localhost"), OriginVerdict::allowed);
  EXPECT_EQ(check_origin(allowed, "http://marlin.localhost"), OriginVerdict::allowed);
  // Matching is on the whole string, so another scheme, an added port, a longer host and the
  // literal "null" are all refused.
  for (const char* other : {"https://marlin.localhost", "http://marlin.localhost:8080", "http://evil.example",
                            "http://marlin.localhost.evil.example", "null"}) {
    EXPECT_EQ(check_origin(allowed, other), OriginVerdict::refused) << other;
  }
}

TEST(AccessKeys, OpenModeAcceptsAnyKeysModeOnlyConfigured) {
  // default_config is in open mode, where any key, the empty one included, is accepted; with
  // open_access off, only exact entries pass, with no prefix or trailing space.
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
  // Records each message the hub sends, so the test can read what every peer heard.
  void send(std::string m) override { got.push_back(std::move(m)); }
  std::vector<std::string> got;
};

// Changes are gathered: each broadcast sends the newest count to every
// peer then open, at most once per interval.
TEST(WsHub, EveryPeerHearsTheNewestCountOncePerInterval) {
  boost::asio::io_context io;
  WsHub hub(io.get_executor(), std::chrono::milliseconds(200));
  const std::string one = R"({"userNum":1})";
  auto a = std::make_shared<RecordingPeer>();
  auto b = std::make_shared<RecordingPeer>();
  hub.join(a);
  hub.join(b);
  hub.join(b);  // joining twice changes nothing
  hub.leave(a);
  EXPECT_EQ(hub.count(), 1u);
  // run returns once the gathered broadcast has gone out and nothing more is queued, so the count
  // sent is the one at that moment (1, since a has left).
  io.run();
  EXPECT_TRUE(a->got.empty());  // gone before the count went out
  EXPECT_EQ(b->got, std::vector<std::string>{one});

  std::vector<std::shared_ptr<RecordingPeer>> many;
  for (int i = 0; i < 99; ++i) {
    many.push_back(std::make_shared<RecordingPeer>());
    hub.join(many.back());
  }
  const auto start = std::chrono::steady_clock::now();
  // The context stopped when run returned, so it must be restarted before it can run the next
  // broadcast.
  io.restart();
  io.run();
  EXPECT_EQ(b->got, (std::vector<std::string>{one, R"({"userNum":100})"}));
  for (const auto& p : many) EXPECT_EQ(p->got, std::vector<std::string>{R"({"userNum":100})"});
  // Leaving starts another broadcast; the one that left hears nothing more, so its message count
  // stays at 1.
  hub.leave(many.front());
  io.restart();
  io.run();
  EXPECT_EQ(many.back()->got.back(), R"({"userNum":99})");
  EXPECT_EQ(many.front()->got.size(), 1u);
  // The third broadcast waited for the interval after the second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(UsageStore, CountsPerCounterForToday) {
  UsageStore s(":memory:");
  EXPECT_EQ(s.today("gpt3"), 0);
  s.count("gpt3");
  s.count("gpt3");
  s.count("gpt4");
  EXPECT_EQ(s.today("gpt3"), 2);
  EXPECT_EQ(s.today("gpt4"), 1);
  // The quoted SQL is just another counter name with no uses, and gpt3 still reads 2 afterwards.
  EXPECT_EQ(s.today("gpt3'; DROP TABLE daily_use; --"), 0);
  EXPECT_EQ(s.today("gpt3"), 2);
}

TEST(UsageStore, KeepsCountsInItsFile) {
  const std::string path = testing::TempDir() + "marlin-usage-test.sqlite3";
  std::remove(path.c_str());
  {
    // The store goes out of scope before the second one opens the same file, so the count must be
    // in the file by then.
    UsageStore s(path);
    s.count("gpt4");
  }
  UsageStore again(path);
  EXPECT_EQ(again.today("gpt4"), 1);
  std::remove(path.c_str());
}

// A locked database file holds up neither counting nor reading; the
// increments reach the file, in one batch, once the lock is gone.
TEST(UsageStore, ALockedFileDoesNotHoldUpCounting) {
  // Removes the main file together with its -wal and -shm files so that no leftovers from an
  // earlier run change the counts.
  const std::string path = testing::TempDir() + "marlin-usage-locked.sqlite3";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  UsageStore s(path);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The second connection holds an exclusive transaction, which locks the file against the store.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) s.count("gpt3");
  EXPECT_EQ(s.today("gpt3"), 500);
  // 500 counts and a read must finish within 500 ms while the lock is held, and today already
  // shows the counts that have not reached the file.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  // After the other connection commits, flush writes the pending counts, and the other connection
  // then reads all 500 in one row and finds the journal in WAL mode.
  s.flush();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(other, "SELECT uses FROM daily_use WHERE counter = 'gpt3'", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(q, 0), 500);
  sqlite3_finalize(q);
  sqlite3_prepare_v2(other, "PRAGMA journal_mode", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "wal");
  sqlite3_finalize(q);
  sqlite3_close(other);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

}  // namespace
}  // namespace marlin
