#pragma once
// The values a local request and its answer are made of: header fields, answers and their
// recorder, and the parts of an address.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace marlin::core {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
public:
    void add(std::string name, std::string value);
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    std::optional<std::string> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Each name once, its values joined with ",".
    std::vector<std::pair<std::string, std::string>> joined() const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Answer {
    int status = 0;
    Headers headers;
    std::string body;
};

// Collects a worker's answer: the first status wins, a body alone means 200, nothing means 501,
// and a 304 is never delivered.
class AnswerRecorder {
public:
    void writeStatus(int status);
    void header(std::string name, std::string value);
    void write(std::string_view bytes);
    Answer finish(const Log& log) &&;

private:
    std::optional<int> status_;
    Headers headers_;
    std::string body_;
};

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // exactly as written, port included
    std::string path;    // still percent-encoded, no query or fragment
};
std::optional<UrlParts> parseUrl(std::string_view url);
std::string percentDecode(std::string_view s);

struct LocalRequest {
    std::string method;
    std::string url;
    Headers headers;
};

// The copy a worker serves: conditional headers are dropped so no answer is ever 304.
LocalRequest copyForWorker(const LocalRequest& r);

}  // namespace marlin::core
