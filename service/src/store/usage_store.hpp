#pragma once
// Daily use counters kept in SQLite.
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;

namespace marlin {

class UsageStore {
 public:
  // ":memory:" keeps the counts for the life of the process only.
  explicit UsageStore(const std::string& path);
  ~UsageStore();
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  void count(std::string_view counter);
  long long today(std::string_view counter) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// The local calendar day, YYYY-MM-DD.
std::string local_day();

}  // namespace marlin
