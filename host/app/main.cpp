// Entry of marlin-desk: the page tree linked into this executable, served by the desktop shell.
#include "app/host_main.hpp"

extern "C" const char marlin_tree_blob_start[];
extern "C" const char marlin_tree_blob_end[];

int main() {
    return marlin::app::hostMain(
        std::string_view(marlin_tree_blob_start, static_cast<std::size_t>(marlin_tree_blob_end - marlin_tree_blob_start)));
}
