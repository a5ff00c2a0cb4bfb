/*
 * Holds a file tree packed into one byte blob and answers path lookups over it. pack writes the
 * blob. fromBlob checks its index and records each entry through add, and each entry's data is a
 * view into the blob, so the blob must outlive the tree; fromInputs keeps its own blob in owned_.
 * add also fills listing_, the child names per folder, which children, walk and findServedRoot use
 * to locate the folder that serves index.html. cleanPath normalises relative paths without
 * touching the tree.
 */
#include "core/page_tree.hpp"

#include <algorithm>

namespace marlin::core {

namespace {

constexpr std::string_view kMagic = "MRLNTREE";

// Always eight bytes, low byte first.
void putU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The first test keeps the subtraction from wrapping when pos is already past the end. The read
// fails rather than reading fewer than eight bytes.
bool getU64(std::string_view blob, std::size_t& pos, std::uint64_t& v) {
    if (blob.size() < pos || blob.size() - pos < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(blob[pos + static_cast<std::size_t>(i)])) << (8 * i);
    pos += 8;
    return true;
}

std::string parentOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string baseOf(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Offsets count from the start of the data section, not the blob, and folders add no data. For
// example, files "a" of 3 bytes and then "b" of 2 bytes get offsets 0 and 3. The index size is
// written before the index so a reader can find the data section first.
std::string PageTree::pack(const std::vector<Input>& entries) {
    // Layout: magic, count, then per entry (kind, path length, offset, size, path), then data.
    std::string index;
    std::string data;
    for (const auto& e : entries) {
        index += e.content ? 'F' : 'D';
        putU64(index, e.path.size());
        putU64(index, data.size());
        putU64(index, e.content ? e.content->size() : 0);
        index += e.path;
        if (e.content) data += *e.content;
    }
    std::string out(kMagic);
    putU64(out, entries.size());
    putU64(out, index.size());
    out += index;
    out += data;
    return out;
}

Result<PageTree> PageTree::fromBlob(std::string_view blob) {
    Error bad{"the page tree fixed into the program is damaged"};
    // Every count, length and offset read below is checked against the bytes that remain before it
    // is used, so a short or damaged blob returns this error instead of reading past the end.
    if (blob.substr(0, kMagic.size()) != kMagic) return bad;
    std::size_t pos = kMagic.size();
    std::uint64_t count = 0, indexSize = 0;
    if (!getU64(blob, pos, count) || !getU64(blob, pos, indexSize)) return bad;
    if (blob.size() - pos < indexSize) return bad;
    std::string_view data = blob.substr(pos + indexSize);
    PageTree tree;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (pos >= blob.size()) return bad;
        char kind = blob[pos++];
        std::uint64_t len = 0, off = 0, size = 0;
        if (!getU64(blob, pos, len) || !getU64(blob, pos, off) || !getU64(blob, pos, size)) return bad;
        if (blob.size() - pos < len) return bad;
        std::string path(blob.substr(pos, len));
        pos += len;
        if (off > data.size() || data.size() - off < size) return bad;
        // Any kind byte other than 'D' is read as a file.
        tree.add(std::move(path), Entry{kind == 'D', data.substr(off, size)});
    }
    return tree;
}

// The shared blob is heap-allocated, so handing the pointer to owned_ keeps every view in the tree
// valid, and copies of the tree share it. value() is taken unchecked, which relies on pack's
// output reading back.
PageTree PageTree::fromInputs(const std::vector<Input>& entries) {
    auto blob = std::make_shared<std::string>(pack(entries));
    auto r = fromBlob(*blob);
    PageTree t = std::move(r.value());
    t.owned_ = std::move(blob);
    return t;
}

// The top folder "" exists after the first call, even one with an empty path. For "a/b/c", "c" is
// listed under "a/b", "b" under "a" and "a" under "", and missing ancestors get folder entries. A
// repeated path replaces the earlier entry but is listed once.
void PageTree::add(std::string path, Entry e) {
    if (!entries_.count("")) entries_.emplace("", Entry{true, {}});
    if (path.empty()) return;
    // Every ancestor exists as a folder and lists its child once.
    std::string cur = path;
    while (!cur.empty()) {
        std::string parent = parentOf(cur);
        auto& names = listing_[parent];
        std::string name = baseOf(cur);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        if (!entries_.count(parent)) entries_.emplace(parent, Entry{true, {}});
        cur = parent;
    }
    entries_[path] = e;
}

const PageTree::Entry* PageTree::find(std::string_view path) const {
    // A tree with no entries, such as one read from a blob with a count of 0, still reports an
    // empty top folder.
    if (entries_.empty() && path.empty()) {
        static const Entry emptyTop{true, {}};
        return &emptyTop;
    }
    auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second;
}

// listing_ keeps insertion order, so each call sorts a copy.
std::vector<std::string> PageTree::children(std::string_view folder) const {
    auto it = listing_.find(folder);
    if (it == listing_.end()) return {};
    std::vector<std::string> names = it->second;
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// A depth-first walk in sorted order that collects paths ending in "index.html". The test is on
// the whole path's suffix, so a name such as "myindex.html" also matches.
void walk(const PageTree& tree, const std::string& folder, std::vector<std::string>& found) {
    for (const auto& name : tree.children(folder)) {
        std::string path = folder.empty() ? name : folder + "/" + name;
        const auto* e = tree.find(path);
        if (path.size() >= 10 && path.compare(path.size() - 10, 10, "index.html") == 0) found.push_back(path);
        if (e && e->folder) walk(tree, path, found);
    }
}

}  // namespace

// Returns "" when the top holds index.html. Otherwise it takes the parent of the shortest matching
// path, keeping the first in walk order on ties, so "dist/index.html" beats "dist/docs/index.html"
// and gives "dist".
Result<std::string> findServedRoot(const PageTree& tree) {
    if (const auto* top = tree.find("index.html"); top && !top->folder) return std::string();
    std::vector<std::string> found;
    walk(tree, "", found);
    if (found.empty()) {
        // Follow the chain of single-entry folders to name where index.html is expected.
        std::string folder;
        for (;;) {
            auto names = tree.children(folder);
            if (names.size() != 1) break;
            std::string next = folder.empty() ? names[0] : folder + "/" + names[0];
            const auto* e = tree.find(next);
            if (!e || !e->folder) break;
            folder = next;
        }
        return Error{"unable to find an index.html in the page tree, please verify that the folder \"" +
                     (folder.empty() ? std::string(".") : folder) + "\" holds it"};
    }
    const std::string* best = &found.front();
    for (const auto& p : found)
        if (p.size() < best->size()) best = &p;
    return parentOf(*best);
}

// A ".." that has nothing left to cancel is kept in front. So "../a/../../b" gives "../../b", and
// a leading "/" counts as an empty segment, so "/x" gives "x".
std::string cleanPath(std::string_view path) {
    std::vector<std::string> parts;
    int leadingUp = 0;
    std::size_t i = 0;
    // "<=" lets the segment after the last slash be read; setting i to size+1 then ends the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view seg = path.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (!parts.empty())
                parts.pop_back();
            else
                ++leadingUp;
        } else {
            parts.emplace_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (int k = 0; k < leadingUp; ++k) out += out.empty() ? ".." : "/..";
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out.empty() ? "." : out;
}

}  // namespace marlin::core
