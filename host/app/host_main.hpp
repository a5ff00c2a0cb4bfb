#pragma once
#include <string_view>

namespace marlin::app {

// The whole program around a packed page tree.
int hostMain(std::string_view packedTree);

}  // namespace marlin::app
