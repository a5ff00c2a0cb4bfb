#pragma once
// Content types: the fixed extension table, then detection from the first bytes, cached per name.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace marlin::core {

// Detection from file signatures; "application/octet-stream" when nothing matches.
class ContentDetector {
public:
    virtual ~ContentDetector() = default;
    virtual std::string detect(std::string_view firstBytes) = 0;
};

// libmagic behind the detector interface; text, HTML and XML carry their charset.
std::unique_ptr<ContentDetector> makeMagicDetector();

// The text from the last "." of the last segment, dot included; empty without one.
std::string_view extensionOf(std::string_view name);
std::optional<std::string_view> tableContentType(std::string_view extension);

class ContentTypes {
public:
    explicit ContentTypes(std::unique_ptr<ContentDetector> detector);
    std::string lookup(std::string_view name, std::string_view firstBytes);
    // Names kept from the detector; only the tests read it, to see table names never cached.
    std::size_t cachedNames() const;

private:
    mutable std::mutex lock_;
    std::unique_ptr<ContentDetector> detector_;
    std::map<std::string, std::string, std::less<>> cache_;
};

}  // namespace marlin::core
