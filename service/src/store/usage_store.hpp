#pragma once
// Daily use counters kept in SQLite. Counting and reading work on memory
// only; one writer thread of its own puts the increments into the file,
// batched in one transaction, so a slow disk or a locked file never holds
// up a request.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

struct sqlite3;

namespace marlin {

class UsageStore {
 public:
  // ":memory:" keeps the counts for the life of the process only. Throws
  // std::runtime_error when the database cannot be opened.
  explicit UsageStore(const std::string& path);
  ~UsageStore();  // writes what is still pending
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  void count(std::string_view counter);
  long long today(std::string_view counter) const;

  // Waits until every count made so far is in the database.
  void flush();

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  using Key = std::pair<std::string, std::string>;  // day, counter
  void write_loop();
  void write_batch(const std::map<Key, long long>& batch);

  std::unique_ptr<sqlite3, Closer> db_;  // used by the writer thread only, once started
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::map<Key, long long> counts_;
  std::map<Key, long long> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

// The local calendar day, YYYY-MM-DD.
std::string local_day();

}  // namespace marlin
