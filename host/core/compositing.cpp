/*
 * Decides whether the web view composites through GL. A value of "on" or "off" in the environment
 * variable decides outright. Otherwise GL is allowed only when a GL renderer is reported and its
 * name matches none of the software renderers. The choice is logged with its reason and handed to
 * the platform.
 */
#include "core/compositing.hpp"

#include <array>

namespace marlin::core {

namespace {
// A case-insensitive substring search that tries each start position in turn.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
    return false;
}
}  // namespace

bool isSoftwareRenderer(std::string_view renderer) {
    // Mesa's software rasterisers; an empty name is no renderer at all.
    static constexpr std::array<std::string_view, 4> kSoftware{"llvmpipe", "softpipe", "swrast", "software rasterizer"};
    // An empty name, or one made only of spaces and tabs, counts as software.
    if (renderer.find_first_not_of(" \t") == std::string_view::npos) return true;
    for (auto word : kSoftware)
        if (containsIgnoringCase(renderer, word)) return true;
    return false;
}

CompositingChoice chooseCompositing(const std::optional<std::string>& forced,
                                    const std::function<std::optional<std::string>()>& renderer) {
    // Any other forced value falls through to the renderer check.
    if (forced && (*forced == "on" || *forced == "off"))
        return {*forced == "on", "forced by " + std::string(kCompositingVariable) + "=" + *forced};
    // An empty function counts the same as a missing renderer, so the result is no compositing.
    auto name = renderer ? renderer() : std::nullopt;
    if (!name) return {false, "no GL renderer"};
    return {!isSoftwareRenderer(*name), "GL renderer " + *name};
}

Status applyCompositing(platform::Platform& p, const Log& log) {
    CompositingChoice choice = chooseCompositing(p.environment(kCompositingVariable), [&p] { return p.glRenderer(); });
    log.sub("compositing").writef(Level::Info, "%s: %s", choice.hardware ? "the web view's default" : "never", choice.why);
    return p.setHardwareAcceleration(choice.hardware);
}

}  // namespace marlin::core
