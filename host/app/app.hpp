#pragma once
// The application object and its lifecycle hooks.
#include <optional>

#include "core/options.hpp"

namespace marlin::app {

class App {
public:
    // Keeps the shell context; runs on a worker thread.
    void startup(core::ShellContext context) { context_ = context; }
    // After every completed navigation, on a worker thread of its own.
    void domReady(core::ShellContext) const {}
    // True would keep the program running; closing always goes on.
    bool beforeClose(core::ShellContext) const { return false; }
    void shutdown(core::ShellContext) const {}

    const std::optional<core::ShellContext>& context() const { return context_; }

private:
    std::optional<core::ShellContext> context_;
};

// The host's options with the hooks of one App; domReady runs on a copy taken here.
core::Options appOptions(App& app);

}  // namespace marlin::app
