// The values a local request and its answer are made of: header fields, the answer recorder and
// the reading of addresses.
#include "core/http_message.hpp"

namespace marlin::core {

namespace {

// Returns the value of one hexadecimal digit in either letter case, or -1 for any other character.
// percentDecode treats -1 as a sign that the "%" starts no escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Appends without looking for a field of the same name, so repeated names stay separate entries in
// arrival order.
void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Every field of that name is removed first, whatever its case, so the new field always ends up
// last in the list.
void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalsIgnoringCase(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (equalsIgnoringCase(f.first, name)) return f.second;
    return std::nullopt;
}

// The first spelling of a name is the one kept, and later values follow a comma with no space. For
// example, "Accept: a" and then "accept: b" give one "Accept" field with "a,b". The inner search
// makes this quadratic in the number of fields.
std::vector<std::pair<std::string, std::string>> Headers::joined() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : fields_) {
        bool merged = false;
        for (auto& o : out)
            if (equalsIgnoringCase(o.first, name)) {
                o.second += "," + value;
                merged = true;
            }
        if (!merged) out.emplace_back(name, value);
    }
    return out;
}

// Only the first call counts. A write that comes before any status has already fixed it at 200.
void AnswerRecorder::writeStatus(int status) {
    if (!status_) status_ = status;
}

void AnswerRecorder::header(std::string name, std::string value) { headers_.add(std::move(name), std::move(value)); }

void AnswerRecorder::write(std::string_view bytes) {
    if (!status_) status_ = 200;
    body_.append(bytes);
}

// Consumes the recorder. If no status was ever set, nothing was written either, so any headers are
// dropped and the answer is an empty 501.
Answer AnswerRecorder::finish(const Log& log) && {
    Answer a;
    a.headers = std::move(headers_);
    a.body = std::move(body_);
    a.status = status_.value_or(501);
    if (!status_) {
        a.headers = {};
        a.body.clear();
    }
    if (a.status == 304) {
        // The web view would wait forever on a 304.
        log.error("a local answer with status 304 was replaced by 500");
        a.status = 500;
    }
    return a;
}

std::optional<UrlParts> parseUrl(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts p;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(i > 0 && other)) return std::nullopt;
        p.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        p.host = std::string(authority);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    p.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return p;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two more characters, and "%" without two hex digits is copied as it is:
        // "%41" becomes "A" but "%4G" stays. There is one pass only, so "%2541" gives "%41".
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]);
            int lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Without these validators a worker cannot be asked a conditional question, so it has no reason to
// answer 304.
LocalRequest copyForWorker(const LocalRequest& r) {
    LocalRequest c = r;
    c.headers.remove("If-Modified-Since");
    c.headers.remove("If-None-Match");
    return c;
}

}  // namespace marlin::core
