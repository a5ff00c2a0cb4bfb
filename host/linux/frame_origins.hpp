#pragma once
// The origins of the documents loaded in a web view's frames, as a script of the host's own world
// reports them. WebKitGTK does not tell which frame a permission request comes from.
#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <vector>

namespace marlin::linux_backend {

inline constexpr const char* kFrameGuardWorld = "marlin-frame-guard";

class FrameOrigins {
public:
    FrameOrigins() = default;
    ~FrameOrigins();
    FrameOrigins(const FrameOrigins&) = delete;
    FrameOrigins& operator=(const FrameOrigins&) = delete;

    // Starts watching the view's frames; later documents report themselves.
    bool watch(WebKitWebView* view);
    // Every origin loaded now, with repeats; empty before the first document.
    std::vector<std::string> origins() const;
    // The page's process ended: its documents went with it.
    void clear() { documents_.clear(); }

private:
    void onMessage(const std::string& text);

    WebKitUserContentManager* manager_ = nullptr;
    gulong handler_ = 0;
    std::map<std::string, std::string> documents_;  // document id -> origin
};

}  // namespace marlin::linux_backend
