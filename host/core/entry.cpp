/*
 * Runs the shell to completion and turns a failed run into exit code 1, writing the fatal line
 * unless the failure is marked silent.
 */
#include "core/entry.hpp"

#include "core/shell.hpp"

namespace marlin::core {

int runDesktopShell(platform::Platform& platform, Options options, const PageTree& tree,
                    std::unique_ptr<ContentDetector> detector) {
    Status failed;
    {
        Shell shell(platform, std::move(options), tree, std::move(detector));
        failed = shell.run();
    }
    if (!failed) return 0;
    if (!failed->silent) platform.writeStandardError(fatalLine(localNow(), failed->text));
    return 1;
}

}  // namespace marlin::core
