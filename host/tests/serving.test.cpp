/*
 * Drives PageServer over an in-memory page tree rooted at frontend/src, checking status, headers
 * and bodies for methods, paths, index pages, byte ranges and the reserved bridge scripts. A
 * fixture builds the tree, a counting content detector and a log that collects error lines, and
 * sends each request through copyForWorker before serve. The last tests cover URL parsing, the
 * private origin, the user agent token and how large a ranged answer may grow.
 */
#include <gtest/gtest.h>

#include "core/serving.hpp"

using namespace marlin::core;

namespace {

// Stored index bytes; the injection test rebuilds the expected page by cutting this text just
// after its head start tag.
constexpr const char* kIndex =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>page</title>\n</head>\n<body><p>hi</p></body>\n</html>\n";
// Both script tags as they follow the head start tag; the tests use substr(6) to drop the six
// characters of <head> itself.
const std::string kHeadStart =
    "<head><script src=\"/__marlin/bridge/transport.js\"></script><script src=\"/__marlin/bridge/namespace.js\"></script>";

// Counts each call through the shared counter, so a test can tell a detection from a reused type.
// Bytes starting with wOF2 are a font, and all else is plain text.
struct ScriptedDetector : ContentDetector {
    int* calls;
    explicit ScriptedDetector(int* c) : calls(c) {}
    std::string detect(std::string_view bytes) override {
        ++*calls;
        if (bytes.substr(0, 4) == "wOF2") return "font/woff2";
        return "text/plain; charset=us-ascii";
    }
};

// Exactly 6520 bytes, the size the range tests compute against: lines are appended until the text
// is at least that long, then it is cut to that length.
std::string xfScript() {
    std::string s = "// dictation client\n";
    while (s.size() < 6520) s += "var a = 1;\n";
    s.resize(6520);
    return s;
}

class Serving : public ::testing::Test {
protected:
    // The tree holds files inside and outside the served root, an index without a head tag, one
    // naming a policy, and a tree file at the reserved transport path.
    Serving()
        : tree(PageTree::fromInputs({
              {"frontend/package.json", "{}"},
              {"frontend/src/index.html", kIndex},
              {"frontend/src/public/js/xf.js", xfScript()},
              {"frontend/src/public/js/UP.JS", "plain words"},
              {"frontend/src/public/docs/help.md", "# help"},
              {"frontend/src/public/fonts/icons.woff2", std::string("wOF2\0\1\0\0", 8)},
              {"frontend/src/public/css/site.css", "body{}"},
              {"frontend/src/dist/processor.worker.js", "onmessage = () => {};"},
              {"frontend/src/withindex/index.html", "<p>inner"},
              {"frontend/src/guarded/index.html",
               "<head><meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'self'\"></head>"},
              {"frontend/src/__marlin/bridge/transport.js", "from the tree"},
              {"frontend/secret.txt", "outside the served root"},
          })),
          types(std::make_unique<ScriptedDetector>(&detections)),
          log(
              Level::Error, [this](std::string_view l) { logged += l; }, [](int) {}),
          server(tree, "frontend/src", types, log) {}

    // Prefixes path with the private origin, so path may be empty or carry a query and fragment.
    // The request goes through copyForWorker, which drops conditional headers before serve sees
    // them.
    Answer get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& method = "GET") {
        LocalRequest r;
        r.method = method;
        r.url = "marlin://app.localhost" + path;
        for (auto& [n, v] : headers) r.headers.add(n, v);
        return server.serve(copyForWorker(r));
    }

    // Members are built in declaration order: detections and logged come before the detector and
    // log that use them, and server, which takes tree, types and log, must stay last.
    int detections = 0;
    std::string logged;
    PageTree tree;
    ContentTypes types;
    Log log;
    PageServer server;
};

}  // namespace

// A websocket upgrade gets 501 even for POST and in any letter case, so it is checked before the
// method. Any other method gets 405, and lower-case get is refused too. Paths are percent-decoded
// and normalized before lookup, with query and fragment dropped; the root check runs after
// decoding, so an encoded .. is refused the same way.
TEST_F(Serving, TableOfAnswers) {
    const std::string dirText =
        "a directory has been requested without a trailing slash, please add a trailing slash to your request\n";
    const std::string fileText =
        "a file has been requested with a trailing slash, please remove the trailing slash from your request\n";
    struct Row {
        std::string method, path;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::optional<std::string> type;  // empty: no Content-Type at all
        std::optional<std::string> body;  // checked when given
    };
    // Types come from the extension for lower-case .js and .css; UP.JS and the font fall to the
    // detector. A directory without a trailing slash and a file with one are server errors, while
    // a slashed directory without an index, even /docs/, which is not in the tree, gets the
    // missing-index page with 200. Conditional headers never reach serve, so the last row gets the
    // full file.
    const std::vector<Row> rows = {
        {"GET", "/public/js/xf.js", {{"Upgrade", "WebSocket"}}, 501, std::nullopt, ""},
        {"POST", "/", {{"upgrade", "websocket"}}, 501, std::nullopt, ""},
        {"POST", "/", {}, 405, std::nullopt, ""},
        {"HEAD", "/public/js/xf.js", {}, 405, std::nullopt, ""},
        {"OPTIONS", "/", {}, 405, std::nullopt, ""},
        {"get", "/", {}, 405, std::nullopt, ""},
        {"GET", "/__marlin/bridge/transport.js", {}, 200, "text/javascript; charset=utf-8", ""},
        {"GET", "/__marlin/bridge/namespace.js", {}, 200, "text/javascript; charset=utf-8", ""},
        {"GET", "/public/js/xf.js", {}, 200, "text/javascript; charset=utf-8", xfScript()},
        {"GET", "/dist/processor.worker.js", {}, 200, "text/javascript; charset=utf-8", "onmessage = () => {};"},
        {"GET", "/public/css/site.css", {}, 200, "text/css; charset=utf-8", "body{}"},
        {"GET", "/public/js/x%66.js?v=2#top", {}, 200, "text/javascript; charset=utf-8", xfScript()},
        {"GET", "/public//js/./../js/xf.js", {}, 200, "text/javascript; charset=utf-8", xfScript()},
        {"GET", "/public/js/UP.JS", {}, 200, "text/plain; charset=us-ascii", "plain words"},
        {"GET", "/public/fonts/icons.woff2", {}, 200, "font/woff2", std::nullopt},
        {"GET", "/public/js/xf.jss", {}, 404, std::nullopt, ""},
        {"GET", "/public", {}, 500, "text/plain; charset=utf-8", dirText},
        {"GET", "/public/js/xf.js/", {}, 500, "text/plain; charset=utf-8", fileText},
        {"GET",
         "/../secret.txt",
         {},
         500,
         "text/plain; charset=utf-8",
         "open ../secret.txt: the path leads out of the served root\n"},
        {"GET",
         "/%2e%2e/secret.txt",
         {},
         500,
         "text/plain; charset=utf-8",
         "open ../secret.txt: the path leads out of the served root\n"},
        {"GET", "/docs/", {}, 200, "text/html; charset=utf-8", std::string(missingIndexPage())},
        {"GET", "/public/docs/", {}, 200, "text/html; charset=utf-8", std::string(missingIndexPage())},
        {"GET", "/nothing/index.html", {}, 200, "text/html; charset=utf-8", std::string(missingIndexPage())},
        {"GET",
         "/public/js/xf.js",
         {{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         200,
         "text/javascript; charset=utf-8",
         xfScript()},
    };
    // Bodies are compared only where a row gives one; the bridge rows expect empty bodies because
    // this fixture's server is built without the two script texts.
    for (const auto& r : rows) {
        Answer a = get(r.path, r.headers, r.method);
        std::string label = r.method + " " + r.path;
        EXPECT_EQ(a.status, r.status) << label;
        EXPECT_EQ(a.headers.get("Content-Type"), r.type) << label;
        if (r.body) {
            EXPECT_EQ(a.body, *r.body) << label;
        }
        if (r.status == 200) {
            EXPECT_EQ(a.headers.get("Content-Length"), std::to_string(a.body.size())) << label;
        }
        if (r.status == 500) {
            EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff") << label;
        }
        for (const char* never : {"Last-Modified", "ETag", "Cache-Control"}) EXPECT_FALSE(a.headers.has(never)) << label;
    }
}

// Every way of naming an index, the empty path included, gets the scripts, and Content-Length
// counts the injected bytes.
TEST_F(Serving, IndexPathsGetTheTwoScriptsFirstInHead) {
    for (const char* path : {"", "/", "/index.html", "/withindex/", "/withindex/index.html"}) {
        Answer a = get(path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_EQ(a.headers.get("Accept-Ranges"), "bytes") << path;
        EXPECT_EQ(a.headers.get("Content-Length"), std::to_string(a.body.size())) << path;
        EXPECT_NE(a.body.find(kHeadStart.substr(6)), std::string::npos) << path << "\n" << a.body;
    }
    // The stored bytes with the scripts right after the head's start tag, nothing else changed.
    const std::string index = kIndex;
    // Just past <head>, where the scripts go; the rest of the stored page must be unchanged. The
    // withindex page has no head tag, so its scripts land at the very start.
    const std::size_t at = index.find("<head>") + 6;
    EXPECT_EQ(get("/").body, index.substr(0, at) + kHeadStart.substr(6) + index.substr(at));
    EXPECT_EQ(get("/withindex/").body, kHeadStart.substr(6) + "<p>inner");
}

// The policy from the page's meta tag is sent as a header with frame-ancestors 'none' appended;
// pages without such a tag get no policy header.
TEST_F(Serving, IndexNamingAPolicyIsAnsweredWithItAsAHeader) {
    for (const char* path : {"/guarded/", "/guarded/index.html"}) {
        EXPECT_EQ(get(path).headers.get("Content-Security-Policy"), "script-src 'self', frame-ancestors 'none'") << path;
    }
    for (const char* path : {"/", "/withindex/", "/nothing/"})
        EXPECT_FALSE(get(path).headers.has("Content-Security-Policy")) << path;
}

// xf.js is 6520 bytes. One range gives 206, a Content-Range and the range's own length; an index
// path asked for a range gets the stored bytes without injection.
TEST_F(Serving, ByteRanges) {
    Answer one = get("/public/js/xf.js", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one.headers.get("Content-Range"), "bytes 0-9/6520");
    EXPECT_EQ(one.headers.get("Content-Length"), "10");
    EXPECT_EQ(one.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(one.body, xfScript().substr(0, 10));

    // A ranged request for an index path gets the stored bytes, without the scripts.
    Answer index = get("/", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(index.status, 206);
    EXPECT_EQ(index.body, std::string(kIndex).substr(0, 10));

    // Two ranges, the open one 6518- resolving to the last two bytes 6518-6519, make a multipart
    // body whose boundary is read from the Content-Type. Each part has its type and range lines
    // and CRLF line ends, and a closing boundary with two trailing dashes ends the body.
    Answer several = get("/public/js/xf.js", {{"Range", "bytes=0-1, 6518-"}});
    EXPECT_EQ(several.status, 206);
    auto type = several.headers.get("Content-Type").value_or("");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
    std::string boundary = type.substr(std::string("multipart/byteranges; boundary=").size());
    std::string want = "--" + boundary +
                       "\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Range: bytes 0-1/6520\r\n\r\n" +
                       xfScript().substr(0, 2) + "\r\n--" + boundary +
                       "\r\nContent-Type: text/javascript; charset=utf-8\r\nContent-Range: bytes 6518-6519/6520\r\n\r\n" +
                       xfScript().substr(6518) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(several.body, want);
    EXPECT_EQ(several.headers.get("Content-Length"), std::to_string(want.size()));

    // A range starting past the end cannot be met: 416, an asterisk range with the total size, and
    // no body.
    Answer none = get("/public/js/xf.js", {{"Range", "bytes=7000-8000"}});
    EXPECT_EQ(none.status, 416);
    EXPECT_EQ(none.headers.get("Content-Range"), "bytes */6520");
    EXPECT_TRUE(none.body.empty());

    // A reversed range, a non-numeric one and an unknown unit are ignored, and the whole file is
    // served.
    for (const char* bad : {"bytes=9-0", "bytes=x", "lines=1-2"}) {
        Answer whole = get("/public/js/xf.js", {{"Range", bad}});
        EXPECT_EQ(whole.status, 200) << bad;
        EXPECT_EQ(whole.body.size(), 6520u) << bad;
    }
    Answer ifRange = get("/public/js/xf.js", {{"Range", "bytes=0-9"}, {"If-Range", "\"etag\""}});
    EXPECT_EQ(ifRange.status, 200);  // nothing can match a validator
}

// The two texts passed to the constructor are served at the reserved paths even though the tree
// holds its own transport file; Content-Length 10 is the length of var n = 2;.
TEST_F(Serving, ReservedPathsWinOverTheTree) {
    PageServer withScripts(tree, "frontend/src", types, log, "var t = 1;", "var n = 2;");
    LocalRequest r{"GET", "marlin://app.localhost/__marlin/bridge/transport.js", {}};
    EXPECT_EQ(withScripts.serve(r).body, "var t = 1;");
    r.url = "marlin://app.localhost/__marlin/bridge/namespace.js";
    Answer a = withScripts.serve(r);
    EXPECT_EQ(a.body, "var n = 2;");
    EXPECT_EQ(a.headers.get("Content-Length"), "10");
}

// The font's type is detected once and then reused, and xf.js takes its type from its extension
// without calling the detector.
TEST_F(Serving, DetectedTypesAreCachedAndErrorsLogged) {
    get("/public/fonts/icons.woff2");
    get("/public/fonts/icons.woff2");
    get("/public/js/xf.js");
    EXPECT_EQ(detections, 1);
    EXPECT_TRUE(logged.empty());
    get("/public");
    // A 500 is logged at Error level as ERR | followed by method, path, status and the error text.
    EXPECT_NE(logged.find("ERR | GET /public: status 500 a directory has been requested"), std::string::npos) << logged;
    logged.clear();
    get("/missing.js");
    get("/", {}, "POST");
    EXPECT_TRUE(logged.empty());  // 404 and 405 are not logged
}

// A tree without an index under its root still answers the root path with 200 and the
// missing-index page, which tells the user to reload.
TEST_F(Serving, IndexThatCannotBeReadIsMissingPage) {
    PageTree noIndex = PageTree::fromInputs({{"root/a.js", "x"}, {"root/b.js", "y"}});
    PageServer s(noIndex, "root", types, log);
    LocalRequest r{"GET", "marlin://app.localhost/", {}};
    Answer a = s.serve(r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, missingIndexPage());
    EXPECT_NE(a.body.find("<title>index.html not found</title>"), std::string::npos);
    EXPECT_NE(a.body.find("Please try reloading the page"), std::string::npos);
}

// Only the marlin scheme, in any letter case, with host app.localhost in lower case and no port
// counts as private; another scheme, a port or a changed host case does not. Texts that are not
// URLs fail to parse.
TEST(RequestHandling, OriginUserAgentAndCopy) {
    struct Case {
        const char* url;
        bool parsed;
        bool local;
    };
    const Case cases[] = {
        {"marlin://app.localhost/", true, true},
        {"MARLIN://app.localhost/public/js/xf.js?x#y", true, true},
        {"marlin://app.localhost:8080/", true, false},
        {"marlin://App.localhost/", true, false},
        {"http://127.0.0.1:8790/api", true, false},
        {"https://app.localhost/", true, false},
        {"::nonsense", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.url);
        EXPECT_EQ(u.has_value(), c.parsed) << c.url;
        if (u) {
            EXPECT_EQ(isPrivateOrigin(*u), c.local) << c.url;
        }
    }
    // User info is dropped from the host, the path stays percent-encoded until percentDecode, and
    // an invalid or cut-short escape is left as it was.
    auto u = parseUrl("marlin://user@app.localhost/a%20b?q=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "app.localhost");
    EXPECT_EQ(u->path, "/a%20b");
    EXPECT_EQ(percentDecode(u->path), "/a b");
    EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");

    // The token is appended after one space.
    EXPECT_EQ(userAgentWithToken("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15"),
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 marlin-desk/1.0.0");

    // copyForWorker removes the conditional headers whatever their letter case and keeps the rest,
    // Range included.
    LocalRequest r{"GET", "marlin://app.localhost/", {}};
    r.headers.add("User-Agent", "UA marlin-desk/1.0.0");
    r.headers.add("if-none-match", "\"1\"");
    r.headers.add("If-Modified-Since", "yesterday");
    r.headers.add("Range", "bytes=0-1");
    LocalRequest c = copyForWorker(r);
    EXPECT_FALSE(c.headers.has("If-None-Match"));
    EXPECT_FALSE(c.headers.has("If-Modified-Since"));
    EXPECT_EQ(c.headers.get("User-Agent"), "UA marlin-desk/1.0.0");
    EXPECT_EQ(c.headers.get("Range"), "bytes=0-1");
}

namespace {
// Joins n copies of item with commas and no spaces after bytes=; with item 0- and n 1000, every
// range asks for the whole file.
std::string rangeHeader(const std::string& item, std::size_t n) {
    std::string h = "bytes=";
    for (std::size_t i = 0; i < n; ++i) h += (i ? "," : "") + item;
    return h;
}
}  // namespace

TEST_F(Serving, NoRangeAnswerIsLargerThanTheFileAndItsPartHeaders) {
    // A few kilobytes of header once asked for the file a thousand times over.
    Answer many = get("/public/js/xf.js", {{"Range", rangeHeader("0-", 1000)}});
    // A thousand overlapping whole-file ranges would far exceed the file, so the server answers
    // with the plain file and 200.
    EXPECT_EQ(many.status, 200);
    EXPECT_EQ(many.body, xfScript());
    EXPECT_EQ(many.headers.get("Content-Length"), "6520");

    // The most the cap allows: sixteen disjoint ranges that cover the whole file.
    std::string cover = "bytes=";
    // Range i runs from i*408 to i*408+407; the last, 6120-, stops at the file's end, 6519, so the
    // ranges touch without overlapping.
    for (int i = 0; i < 16; ++i)
        cover += (i ? "," : "") + std::to_string(i * 408) + "-" + (i == 15 ? std::string() : std::to_string(i * 408 + 407));
    Answer capped = get("/public/js/xf.js", {{"Range", cover}});
    EXPECT_EQ(capped.status, 206);
    const std::size_t partHeader = 200;  // boundary, type and range lines of one part, generously
    // Seventeen header allowances cover one per part plus the closing boundary; the body must also
    // exceed the file, since each part adds header lines.
    EXPECT_LE(capped.body.size(), 6520u + 17 * partHeader);
    EXPECT_GT(capped.body.size(), 6520u);
}
