#include "app/app.hpp"

namespace marlin::app {

core::Options appOptions(App& app) {
    core::Options o = core::hostOptions();
    o.onStartup = [&app](core::ShellContext c) { app.startup(c); };
    o.onDomReady = [copy = app](core::ShellContext c) { copy.domReady(c); };
    o.onBeforeClose = [&app](core::ShellContext c) { return app.beforeClose(c); };
    o.onShutdown = [&app](core::ShellContext c) { app.shutdown(c); };
    return o;
}

}  // namespace marlin::app
