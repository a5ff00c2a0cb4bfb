#pragma once
// Whether the web view composites through GL. Through a software renderer it costs several times
// the CPU and memory of drawing without compositing, so only a hardware renderer gets it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace marlin::core {

// "on" or "off" forces the choice either way; unset (or any other value) leaves it to the renderer.
inline constexpr std::string_view kCompositingVariable = "MARLIN_COMPOSITING";

bool isSoftwareRenderer(std::string_view renderer);

struct CompositingChoice {
    bool hardware = false;  // false: never composite; true: the web view's own default
    std::string why;
};
// The renderer is asked for only when the choice is not forced.
CompositingChoice chooseCompositing(const std::optional<std::string>& forced,
                                    const std::function<std::optional<std::string>()>& renderer);

// Chooses, applies and logs the choice (at info level, under "compositing").
Status applyCompositing(platform::Platform& p, const Log& log);

}  // namespace marlin::core
