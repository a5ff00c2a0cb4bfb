#pragma once
// The read-only page tree fixed into the executable, and the search for its served root.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace marlin::core {

class PageTree {
public:
    struct Entry {
        bool folder = false;
        std::string_view data;  // file content; empty for folders
    };

    // One packed entry as written by the packing tool: a folder when content is empty.
    struct Input {
        std::string path;  // "/"-separated, relative, no leading "/"
        std::optional<std::string> content;
    };

    // The packed form: header, index, then every file's bytes.
    static std::string pack(const std::vector<Input>& entries);
    // Reads a packed blob without copying file content; the blob must outlive the tree.
    static Result<PageTree> fromBlob(std::string_view blob);
    // A tree that owns its content; only the tests build one, to serve trees without packing them.
    static PageTree fromInputs(const std::vector<Input>& entries);

    // Path relative to the top; "" is the top folder.
    const Entry* find(std::string_view path) const;
    // Names inside a folder in lexical order.
    std::vector<std::string> children(std::string_view folder) const;
    std::size_t size() const { return entries_.size(); }

private:
    void add(std::string path, Entry e);
    std::shared_ptr<std::string> owned_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::map<std::string, std::vector<std::string>, std::less<>> listing_;
};

// The folder that serves as the origin's root; an error when no index.html exists.
Result<std::string> findServedRoot(const PageTree& tree);

// Lexical cleaning of a relative path: "//" collapsed, "." dropped, ".." resolved, "" -> ".".
std::string cleanPath(std::string_view path);

}  // namespace marlin::core
