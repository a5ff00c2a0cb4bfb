/*
 * Tests how file names become content types. extensionOf takes the suffix from the last dot of the
 * final path component. tableContentType answers from a fixed, case-sensitive table of sixteen
 * extensions. ContentTypes.lookup tries that table first; otherwise it asks its ContentDetector
 * and caches the answer under the exact name. A counting detector shows how often detection runs
 * and how many bytes it is given, and makeMagicDetector is checked against sample bytes of the
 * kinds of files the tree holds.
 */
#include <gtest/gtest.h>

#include "core/content_type.hpp"

using namespace marlin::core;

namespace {
// Counts its calls through the pointer it is given and answers with the size of the bytes it was
// handed, so a test can see both how often detection ran and how much input it got.
struct CountingDetector : ContentDetector {
    int* calls;
    explicit CountingDetector(int* c) : calls(c) {}
    std::string detect(std::string_view bytes) override {
        ++*calls;
        return "detected/" + std::to_string(bytes.size());
    }
};
}  // namespace

TEST(ContentType, ExtensionOf) {
    const std::pair<const char*, const char*> cases[] = {
        {"public/js/xf.js", ".js"}, {"a.b/c", ""},      {"a\\b.css", ".css"}, {"x.tar.gz", ".gz"}, {"README", ""},
        {".hidden", ".hidden"},     {"dir/file.", "."}, {"UP.JS", ".JS"},
    };
    // Both '/' and '\\' end the directory part, so "a.b/c" has no extension while "a\\b.css" gives
    // ".css". Only the last dot counts ("x.tar.gz" gives ".gz"). A leading or trailing dot is kept
    // as it is, and case is left unchanged.
    for (auto [name, ext] : cases) EXPECT_EQ(extensionOf(name), ext) << name;
}

TEST(ContentType, TheSixteenEntries) {
    const std::pair<const char*, const char*> table[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    int calls = 0;
    ContentTypes types(std::make_unique<CountingDetector>(&calls));
    for (auto [ext, type] : table) {
        EXPECT_EQ(tableContentType(ext), type);
        EXPECT_EQ(types.lookup(std::string("f") + ext, "whatever"), type);
    }
    // Table hits never reach the detector, so the counter stays at 0.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(types.cachedNames(), 0u);  // table names are never cached
    // The table match is case-sensitive, so ".JS" and ".Html" miss, as do unknown and empty
    // extensions.
    for (const char* ext : {".JS", ".Html", ".woff2", ".txt", ""}) EXPECT_FALSE(tableContentType(ext)) << ext;
}

TEST(ContentType, DetectedOncePerExactName) {
    int calls = 0;
    ContentTypes types(std::make_unique<CountingDetector>(&calls));
    std::string big(2000, 'a');
    // The detector is handed 2000 bytes but reports 512. The second lookup passes other bytes yet
    // gets the cached answer, so the detector runs once.
    EXPECT_EQ(types.lookup("fonts/x.woff2", big), "detected/512");  // at most 512 bytes are looked at
    EXPECT_EQ(types.lookup("fonts/x.woff2", "other"), "detected/512");
    EXPECT_EQ(calls, 1);
    // The cache key is the exact name with its case, so "FONTS/x.woff2" is a new entry and
    // detection runs on its 3 bytes.
    EXPECT_EQ(types.lookup("FONTS/x.woff2", "abc"), "detected/3");  // another exact name
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(types.cachedNames(), 2u);
}

TEST(ContentType, DetectsThisTreesKindsOfFiles) {
    auto detector = makeMagicDetector();
    // The headers are built with explicit lengths because they contain NUL bytes, which would end
    // a plain literal early.
    std::string woff2 = std::string("wOF2\0\1\0\0", 8) + std::string(64, '\0');
    std::string woff = std::string("wOFF\0\1\0\0", 8) + std::string(64, '\0');
    std::string ttf = std::string("\0\1\0\0\0\x0c\0\x80\0\x03\0\x40", 12) + "OS/2" + std::string(64, '\0');
    std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(16, '\0');
    std::string mp3 = std::string("\xff\xfb\x90\x64", 4) + std::string(400, '\0');
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"plain words of a help text\nand another line\n", "text/plain; charset=us-ascii"},
        {"<!DOCTYPE html><html><head><title>t</title></head></html>", "text/html; charset=us-ascii"},
        {"Grüße aus der Hilfe, ein Text\n", "text/plain; charset=utf-8"},
        {woff2, "font/woff2"},
        {woff, "font/woff"},
        {png, "image/png"},
        {mp3, "audio/mpeg"},
        {ttf, "font/sfnt"},
    };
    for (const auto& c : cases) EXPECT_EQ(detector->detect(c.bytes), c.want) << c.want;
    std::string binary = "\x01\x02\x03\xff\xfe\x00\x10\x80";
    // Bytes that are neither text nor a known header fall back to application/octet-stream.
    EXPECT_EQ(detector->detect(binary), "application/octet-stream");
}
