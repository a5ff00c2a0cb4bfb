// The real page in the real window against hostile service text: TeX links whose scheme hides
// from the typesetter's safe mode, markup naming the page's own fields, and reply links.
#include "desktop_test.hpp"

#include <X11/extensions/XTest.h>

#include <atomic>

namespace {

using namespace marlin::desktop_support;
using namespace std::chrono_literals;

// The driver's loopback server, on the first free port of 28800-28809: it answers the driver's
// greeting and takes its reports.
class ReportServer {
public:
    ReportServer()
        : server_(28800, 28810, [this](const std::string& path) {
              PageReportServer::Reply reply;
              if (path == "/hello") {
                  reply.body = "marlin-content-safety";
                  greeted_ = true;
              }
              return reply;
          }) {}
    bool listening() const { return server_.listening(); }
    // What the page's driver said when it stopped, and whether it greeted at all.
    std::string said() {
        auto failed = server_.keptReport("failed");
        return std::string(greeted_ ? "driver greeted" : "driver never greeted") +
               (failed ? "; driver failed: " + (*failed)["error"] : "");
    }
    // The next report of the given sender ("who"), as its query fields; the driver's own
    // "failed" report, if it stopped, ends the wait early (and the caller shows it).
    std::optional<PageReportServer::Fields> waitForReport(const std::string& who, std::chrono::seconds limit) {
        return server_.waitForReport(who, limit, "failed");
    }

private:
    std::atomic<bool> greeted_{false};
    PageReportServer server_;
};

class ContentSafety : public WindowTest {
protected:
    ContentSafety() : WindowTest("marlin-content-safety-test") {}
};

TEST_F(ContentSafety, HostileServiceTextGetsNoLinkFieldOrWindow) {
    const std::string opened = home_ + "/opened.txt";
    installFakeBrowser(home_, opened);
    ReportServer server;
    ASSERT_TRUE(server.listening());
    pid_t p = start(MARLIN_DESK_CONTENT_SAFETY, {"XDG_DATA_HOME=" + home_ + "/data"});

    // The policy the page names in its head, sent again as the index answer's header.
    auto policy = server.waitForReport("policy", 120s);
    ASSERT_TRUE(policy) << server.said() << '\n' << errors();
    EXPECT_NE((*policy)["meta"].find("script-src 'self'; "), std::string::npos) << (*policy)["meta"];
    EXPECT_EQ((*policy)["header"], (*policy)["meta"] + ", frame-ancestors 'none'");

    // Every hidden scheme lost its link; the labels are typeset, clicking them ran nothing.
    auto tex = server.waitForReport("tex", 60s);
    ASSERT_TRUE(tex) << server.said() << '\n' << errors();
    EXPECT_EQ((*tex)["links"], "https: https://example.invalid/tex");
    EXPECT_EQ((*tex)["labels"], "true");
    EXPECT_EQ((*tex)["pwned"], "undefined");
    EXPECT_EQ((*tex)["location"], "marlin://app.localhost/");

    // Planted ids and names leave the page's own fields to the page.
    auto ids = server.waitForReport("ids", 30s);
    ASSERT_TRUE(ids) << server.said() << '\n' << errors();
    EXPECT_EQ((*ids)["imgBase"], "input");
    EXPECT_EQ((*ids)["audio"], "audio");
    EXPECT_EQ((*ids)["named"], "0");

    // A click on a reply link, as a user makes it, goes to the default browser; the window stays.
    auto link = server.waitForReport("link", 30s);
    ASSERT_TRUE(link) << server.said() << '\n' << errors();
    EXPECT_EQ((*link)["target"], "_blank");
    EXPECT_EQ((*link)["rel"], "noopener noreferrer");
    auto w = mainWindow(10s);
    ASSERT_TRUE(w);
    Display* d = x_->display();
    auto click = [&](const PageReportServer::Fields& at) {
        XTestFakeMotionEvent(d, -1, w->x + std::stoi(at.at("x")), w->y + std::stoi(at.at("y")), 0);
        XTestFakeButtonEvent(d, 1, True, 0);
        XTestFakeButtonEvent(d, 1, False, 0);
        XFlush(d);
    };
    click(*link);
    auto clicked = server.waitForReport("clicked", 30s);
    ASSERT_TRUE(clicked) << "the window left the page\n" << server.said() << '\n' << errors();
    EXPECT_EQ((*clicked)["location"], "marlin://app.localhost/");
    EXPECT_TRUE(waitFor([&] { return readFile(opened) == "https://example.invalid/reply\n"; }, 20s)) << readFile(opened);

    // So does an SVG link of drawing markup, which names its address in xlink:href alone.
    auto svg = server.waitForReport("svg", 30s);
    ASSERT_TRUE(svg) << server.said() << '\n' << errors();
    EXPECT_EQ((*svg)["target"], "_blank");
    click(*svg);
    auto svgClicked = server.waitForReport("svg-clicked", 30s);
    ASSERT_TRUE(svgClicked) << "the window left the page\n" << server.said() << '\n' << errors();
    EXPECT_EQ((*svgClicked)["location"], "marlin://app.localhost/");
    EXPECT_TRUE(
        waitFor([&] { return readFile(opened) == "https://example.invalid/reply\nhttps://example.invalid/svg\n"; }, 20s))
        << readFile(opened);
    EXPECT_EQ(x_->windowsNamed("marlin-desk").size(), 1u);
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

}  // namespace
