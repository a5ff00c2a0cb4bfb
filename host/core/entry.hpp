#pragma once
// What the entry function does around the shell: a failed start becomes the fatal line and exit code 1.
#include <memory>

#include "core/content_type.hpp"
#include "core/options.hpp"
#include "core/page_tree.hpp"
#include "platform/platform.hpp"

namespace marlin::core {

int runDesktopShell(platform::Platform& platform, Options options, const PageTree& tree,
                    std::unique_ptr<ContentDetector> detector);

}  // namespace marlin::core
