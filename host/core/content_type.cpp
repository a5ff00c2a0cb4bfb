/*
 * Decides a content type for each served name. An exact extension match in the fixed table comes
 * first. Otherwise libmagic inspects up to 512 of the first bytes, and the result is cached per
 * name. One mutex serialises lookups, including the detector call, so a single libmagic handle
 * serves every thread.
 */
#include "core/content_type.hpp"

#include <magic.h>

#include <array>
#include <utility>

namespace marlin::core {

namespace {

// Matching is exact and case-sensitive, so ".HTML" misses the table and goes to detection.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTable{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

class MagicDetector final : public ContentDetector {
public:
    // If the database fails to load, the handle is closed and nulled, and every detection then
    // returns "application/octet-stream".
    MagicDetector() : cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING)) {
        if (cookie_ && magic_load(cookie_, nullptr) != 0) {
            magic_close(cookie_);
            cookie_ = nullptr;
        }
    }
    ~MagicDetector() override {
        if (cookie_) magic_close(cookie_);
    }
    MagicDetector(const MagicDetector&) = delete;
    MagicDetector& operator=(const MagicDetector&) = delete;

    // libmagic answers with text like "text/plain; charset=us-ascii". Text, HTML and XML keep
    // their charset, and "binary" is never kept. For example, "image/png; charset=binary" yields
    // "image/png".
    std::string detect(std::string_view bytes) override {
        if (!cookie_) return "application/octet-stream";
        const char* r = magic_buffer(cookie_, bytes.data(), bytes.size());
        if (!r) return "application/octet-stream";
        std::string full(r);
        std::string type = full.substr(0, full.find(';'));
        std::string charset;
        if (auto at = full.find("charset="); at != std::string::npos) charset = full.substr(at + 8);
        if (type.empty()) return "application/octet-stream";
        if ((type == "text/plain" || type == "text/html" || type == "text/xml") && !charset.empty() && charset != "binary")
            return type + "; charset=" + charset;
        return type;
    }

private:
    magic_t cookie_;
};

}  // namespace

std::unique_ptr<ContentDetector> makeMagicDetector() { return std::make_unique<MagicDetector>(); }

// Example: "dir/a.tar.gz" gives ".gz", and "dir.d/file" gives empty because only the last segment
// is searched.
std::string_view extensionOf(std::string_view name) {
    auto sep = name.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
    auto dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

std::optional<std::string_view> tableContentType(std::string_view ext) {
    for (const auto& [e, t] : kTable)
        if (e == ext) return t;
    return std::nullopt;
}

ContentTypes::ContentTypes(std::unique_ptr<ContentDetector> detector) : detector_(std::move(detector)) {}

// Table hits are never cached. A cached name returns its first detected type, ignoring the bytes
// passed on later calls. Without a detector the type is "application/octet-stream", and that is
// cached too.
std::string ContentTypes::lookup(std::string_view name, std::string_view firstBytes) {
    std::lock_guard g(lock_);
    if (auto t = tableContentType(extensionOf(name))) return std::string(*t);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    std::string type = detector_ ? detector_->detect(firstBytes.substr(0, 512)) : "application/octet-stream";
    cache_.emplace(std::string(name), type);
    return type;
}

std::size_t ContentTypes::cachedNames() const {
    std::lock_guard g(lock_);
    return cache_.size();
}

}  // namespace marlin::core
