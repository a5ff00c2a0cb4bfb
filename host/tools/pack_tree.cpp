// Packs a folder into one blob for the executable and writes a depfile naming every file and folder
// read, so the blob is made again when anything in the tree changes.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/page_tree.hpp"

namespace fs = std::filesystem;

namespace {

std::string depEscape(const std::string& p) {
    std::string out;
    for (char c : p) {
        if (c == ' ' || c == '#' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

// Reads the whole file in binary. It returns false only when the file cannot be opened.
bool readFile(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

}  // namespace

// Exits with 2 on wrong usage and 1 on any other failure.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: marlin_pack_tree FOLDER BLOB DEPFILE\n";
        return 2;
    }
    fs::path root = fs::absolute(argv[1]);
    fs::path blobPath = fs::absolute(argv[2]);
    std::vector<marlin::core::PageTree::Input> entries;
    // The root folder itself is listed, as each folder under it will be.
    std::vector<std::string> deps{root.string()};
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        std::cerr << "marlin_pack_tree: not a folder: " << root << "\n";
        return 1;
    }
    std::vector<fs::path> paths;
    // Symlinked folders are walked too. Any error ends the loop through ec and is reported below.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        paths.push_back(it->path());
    if (ec) {
        std::cerr << "marlin_pack_tree: " << ec.message() << "\n";
        return 1;
    }
    // Sorting makes the entry order, and so the blob, independent of the order the folders are
    // listed in. A folder sorts before its contents.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        // generic_string gives forward slashes on every platform.
        std::string rel = fs::relative(p, root).generic_string();
        deps.push_back(p.string());
        if (fs::is_directory(p)) {
            // A folder is stored with no content, which keeps it distinct from an empty file.
            entries.push_back({rel, std::nullopt});
            continue;
        }
        std::string content;
        if (!readFile(p, content)) {
            std::cerr << "marlin_pack_tree: cannot read " << p << "\n";
            return 1;
        }
        entries.push_back({rel, std::move(content)});
    }
    std::string blob = marlin::core::PageTree::pack(entries);
    {
        std::ofstream out(blobPath, std::ios::binary | std::ios::trunc);
        out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!out) {
            std::cerr << "marlin_pack_tree: cannot write " << blobPath << "\n";
            return 1;
        }
    }
    std::ofstream dep(argv[3], std::ios::trunc);
    // The blob is the target, and each dependency goes on its own continuation line.
    dep << depEscape(blobPath.string()) << ":";
    for (const auto& d : deps) dep << " \\\n  " << depEscape(d);
    dep << "\n";
    // The exit status reflects whether the depfile stream failed.
    return dep ? 0 : 1;
}
