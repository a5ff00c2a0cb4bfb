/*
 * Counts uses per local day and counter name. count() and today() touch only the in-memory maps
 * under mu_: counts_ holds running totals, pending_ the increments the file still lacks. A writer
 * thread swaps pending_ out and upserts it in one transaction, putting a failed batch back and
 * retrying it. flush() waits on written_ for that thread, and the destructor sets stopping_ and
 * joins it.
 */
#include "store/usage_store.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <ctime>
#include <iostream>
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

// SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the view need not outlive the
// call.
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
  // Owned before rc is checked, so a handle returned along with an error is still closed; raw is
  // null only when none could be allocated.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("cannot open database " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  // A locked file makes calls wait up to two seconds before failing as busy.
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
  // Readers never wait for the writer, and a commit costs no full sync.
  if (path != ":memory:") {
    sqlite3_exec(db_.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_.get(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
  {
    // Today's stored totals seed memory, so today() keeps counting across a restart; earlier days
    // are not loaded.
    auto s = prepare(db_.get(), "SELECT counter, uses FROM daily_use WHERE day = ?1");
    const std::string day = local_day();
    bind_text(s.get(), 1, day);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      counts_[Key{day, name ? name : ""}] = sqlite3_column_int64(s.get(), 1);
    }
  }
  // Started last, once the handle and the table are ready; from here on only this thread uses db_.
  writer_ = std::thread([this] { write_loop(); });
}

UsageStore::~UsageStore() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void UsageStore::count(std::string_view counter) {
  {
    std::lock_guard lock(mu_);
    Key key{local_day(), std::string(counter)};
    // A new local day makes a new key, so today() starts again from zero while older keys stay in
    // the maps.
    ++counts_[key];
    ++pending_[key];
  }
  wake_.notify_one();
}

long long UsageStore::today(std::string_view counter) const {
  std::lock_guard lock(mu_);
  const auto it = counts_.find(Key{local_day(), std::string(counter)});
  return it == counts_.end() ? 0 : it->second;
}

void UsageStore::flush() {
  std::unique_lock lock(mu_);
  // writing_ covers a batch already swapped out of pending_; a failed batch goes back into
  // pending_ while not stopping, so this keeps waiting until a write succeeds.
  written_.wait(lock, [&] { return pending_.empty() && !writing_; });
}

void UsageStore::write_loop() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty() && stopping_) break;
    std::map<Key, long long> batch;
    // Swapping the batch out lets count() go on while the file is written without the lock.
    batch.swap(pending_);
    writing_ = true;
    lock.unlock();
    bool failed = false;
    try {
      write_batch(batch);
    } catch (const std::exception& e) {
      log::error("usage store: ", text::log_value(e.what()));
      failed = true;
    }
    lock.lock();
    writing_ = false;
    if (failed && !stopping_) {
      // Kept for the next try; the counts in memory stay right meanwhile.
      for (const auto& [key, n] : batch) pending_[key] += n;
      // Waits a second before the retry, or less if the destructor asks to stop.
      wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
      continue;
    }
    written_.notify_all();
  }
}

void UsageStore::write_batch(const std::map<Key, long long>& batch) {
  sqlite3* db = db_.get();
  // IMMEDIATE takes the write lock at the start, so a busy file fails here rather than part way
  // through the rows.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  try {
    // ?3 appears twice: a new row starts at the batch's count, an existing one adds it, so 5
    // stored plus a batch of 3 gives 8.
    auto s = prepare(db,
                     "INSERT INTO daily_use (day, counter, uses) VALUES (?1, ?2, ?3)"
                     " ON CONFLICT (day, counter) DO UPDATE SET uses = uses + ?3");
    for (const auto& [key, n] : batch) {
      sqlite3_reset(s.get());
      bind_text(s.get(), 1, key.first);
      bind_text(s.get(), 2, key.second);
      sqlite3_bind_int64(s.get(), 3, n);
      if (sqlite3_step(s.get()) != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
    }
  } catch (...) {
    // Leaves the file as it was, so write_loop can put the whole batch back for the next try.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace marlin
