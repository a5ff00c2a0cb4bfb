#include "store/usage_store.hpp"

#include <sqlite3.h>

#include <array>
#include <ctime>
#include <stdexcept>

namespace marlin {

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  return Statement(raw);
}

void bind_text(sqlite3_stmt* s, int index, std::string_view v) {
  sqlite3_bind_text(s, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string local_day() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::array<char, 16> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d", &tm);
  return buf.data();
}

void UsageStore::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

UsageStore::UsageStore(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("cannot open database " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3_busy_timeout(db_.get(), 2000);
  char* err = nullptr;
  if (sqlite3_exec(db_.get(),
                   "CREATE TABLE IF NOT EXISTS daily_use ("
                   " day TEXT NOT NULL, counter TEXT NOT NULL, uses INTEGER NOT NULL,"
                   " PRIMARY KEY (day, counter))",
                   nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("cannot prepare database " + path + ": " + msg);
  }
}

UsageStore::~UsageStore() = default;

void UsageStore::count(std::string_view counter) {
  auto s = prepare(db_.get(),
                   "INSERT INTO daily_use (day, counter, uses) VALUES (?1, ?2, 1)"
                   " ON CONFLICT (day, counter) DO UPDATE SET uses = uses + 1");
  const std::string day = local_day();
  bind_text(s.get(), 1, day);
  bind_text(s.get(), 2, counter);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_.get()));
  }
}

long long UsageStore::today(std::string_view counter) const {
  auto s = prepare(db_.get(), "SELECT uses FROM daily_use WHERE day = ?1 AND counter = ?2");
  const std::string day = local_day();
  bind_text(s.get(), 1, day);
  bind_text(s.get(), 2, counter);
  if (sqlite3_step(s.get()) == SQLITE_ROW) return sqlite3_column_int64(s.get(), 0);
  return 0;
}

}  // namespace marlin
