/*
 * Checks PageTree, findServedRoot and cleanPath through their results only. Trees are either
 * packed into a blob and read back, or built straight from inputs by treeOf. Paths are
 * slash-separated and relative, and the root is the empty path. Each table-driven test reports the
 * failing case's name or input next to the failed expectation.
 */
#include <gtest/gtest.h>

#include "core/page_tree.hpp"

using namespace marlin::core;

namespace {
// Builds a tree from paths alone. An input with no data (nullopt) becomes a folder, and every file
// gets the one-byte content "x". Folders are pushed before files, so any case that turns on walk
// order shows that the order comes from the tree, not from these vectors.
PageTree treeOf(std::vector<std::string> files, std::vector<std::string> folders = {}) {
    std::vector<PageTree::Input> in;
    for (auto& f : folders) in.push_back({f, std::nullopt});
    for (auto& f : files) in.push_back({f, "x"});
    return PageTree::fromInputs(in);
}
}  // namespace

// Covers the cases a packer can get wrong: content with an embedded NUL (11 bytes, not 5), an
// empty folder, and a zero-length file that must still read back as a file, not a folder.
TEST(PageTree, PackedBlobRoundTrip) {
    std::vector<PageTree::Input> in{{"a", std::nullopt},
                                    {"a/b.txt", std::string("hello\0world", 11)},
                                    {"empty", std::nullopt},
                                    {"c.bin", std::string()}};
    std::string blob = PageTree::pack(in);
    auto t = PageTree::fromBlob(blob);
    ASSERT_TRUE(t.ok());
    ASSERT_NE(t.value().find("a/b.txt"), nullptr);
    EXPECT_EQ(t.value().find("a/b.txt")->data, std::string_view("hello\0world", 11));
    EXPECT_TRUE(t.value().find("a")->folder);
    EXPECT_TRUE(t.value().find("empty")->folder);
    EXPECT_FALSE(t.value().find("c.bin")->folder);
    // The root "" is found as a folder even though no input names it.
    EXPECT_TRUE(t.value().find("")->folder);
    EXPECT_EQ(t.value().find("a/missing"), nullptr);
    // Children come back sorted by name: "empty" was given before "c.bin" but is listed after it.
    EXPECT_EQ(t.value().children(""), (std::vector<std::string>{"a", "c.bin", "empty"}));

    // Damaged blobs are refused, never read past their end.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{20}, blob.size() - 3})
        EXPECT_FALSE(PageTree::fromBlob(std::string_view(blob).substr(0, cut)).ok()) << cut;
}

TEST(ServedRoot, Search) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::optional<std::string> root;  // empty: failure
        std::string failureFolder;
    };
    // Traced rules: the match with the fewest segments wins (zz/index.html has 2, against 3 and
    // 4). Ties go to name order ("a" beats "b", which was listed first). Any name ending in
    // index.html matches. On failure, the named folder is reached by descending from the top while
    // a folder holds exactly one entry: "." when the top has two, "only/one" where the single
    // entry is a file.
    const Case cases[] = {
        {"index at the top", {"index.html", "sub/index.html"}, {}, "", ""},
        {"the page's layout",
         {"frontend/src/index.html", "frontend/src/public/js/xf.js", "frontend/package.json"},
         {},
         "frontend/src",
         ""},
        {"shortest path wins", {"b/c/d/index.html", "zz/index.html", "a/deeper/index.html"}, {}, "zz", ""},
        {"equal length: first in walk order", {"b/index.html", "a/index.html"}, {}, "a", ""},
        {"plain suffix test", {"docs/myindex.html"}, {}, "docs", ""},
        {"no index: end of the single-entry chain",
         {"frontend/src/public/a.js", "frontend/src/dist/b.js"},
         {},
         std::nullopt,
         "frontend/src"},
        {"no index: top has several entries", {"a.js", "b.js"}, {}, std::nullopt, "."},
        {"no index: chain ends at a file", {"only/one/file.txt"}, {}, std::nullopt, "only/one"},
        {"no index: empty folders", {}, {"x/y"}, std::nullopt, "x/y"},
    };
    for (const auto& c : cases) {
        auto r = findServedRoot(treeOf(c.files, c.folders));
        if (c.root) {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(r.value(), *c.root) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().text, "unable to find an index.html in the page tree, please verify that the folder \"" +
                                          c.failureFolder + "\" holds it")
                << c.name;
        }
    }
}

// Purely lexical: ".." cancels a preceding name but is kept when it climbs above the start, and
// "", "/" and a fully cancelled path all give ".".
TEST(CleanPath, Lexical) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {"a//b", "a/b"},
        {"./a/./b/", "a/b"},
        {"a/../b", "b"},
        {"a/b/../../..", ".."},
        {"../x", "../x"},
        {"a/../../x", "../x"},
        {"public/js/xf.js", "public/js/xf.js"},
        {"..", ".."},
        {"/", "."},
    };
    for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}
