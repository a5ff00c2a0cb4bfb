#include "app/host_main.hpp"

#include "app/app.hpp"
#include "core/entry.hpp"
#include "core/shell.hpp"
#include "linux/gtk_platform.hpp"

namespace marlin::app {

int hostMain(std::string_view packedTree) {
    linux_backend::GtkPlatform platform;
    // Values set outside the program for the web view's redirections have no effect.
    core::clearOverrideVariables(platform);

    App app;
    core::Options options = appOptions(app);
    auto tree = core::PageTree::fromBlob(packedTree);
    if (!tree) {
        platform.writeStandardError(core::fatalLine(core::localNow(), tree.error().text));
        return 1;
    }
    return core::runDesktopShell(platform, std::move(options), tree.value(), core::makeMagicDetector());
}

}  // namespace marlin::app
