#pragma once
// Carries the reports of the frame guard, a script of the host's own world in every frame, to the
// core, which keeps the ledger of origins. WebKitGTK does not tell which frame a permission
// request comes from.
#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace marlin::linux_backend {

inline constexpr const char* kFrameGuardWorld = "marlin-frame-guard";

class FrameOrigins {
public:
    using Report = std::function<void(std::string_view report)>;
    FrameOrigins() = default;
    ~FrameOrigins();
    FrameOrigins(const FrameOrigins&) = delete;
    FrameOrigins& operator=(const FrameOrigins&) = delete;

    // Starts watching the view's frames; later documents report themselves.
    bool watch(WebKitWebView* view, Report report);

private:
    WebKitUserContentManager* manager_ = nullptr;
    gulong handler_ = 0;
    Report report_;
};

}  // namespace marlin::linux_backend
