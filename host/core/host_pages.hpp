#pragma once
// Documents of the host's own that it shows in the web view.
#include <string>

namespace marlin::core {

// After the page's process ended: what happened, and a link that loads the page again.
std::string crashPage();

}  // namespace marlin::core
