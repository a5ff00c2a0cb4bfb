// The shell's answers to what a user or a hostile page can do: frames of other origins, new
// windows, a renderer that dies, no home folder, an outdated web view.
#include <gtest/gtest.h>

#include <regex>

#include "core/entry.hpp"
#include "core/host_pages.hpp"
#include "core/shell.hpp"
#include "fake_platform.hpp"

using namespace marlin::core;
using namespace marlin::testing;
using K = marlin::platform::PermissionKind;
using D = marlin::platform::PermissionDecision;

namespace {

// Returns one fixed type for any content.
struct NoDetector : ContentDetector {
    std::string detect(std::string_view) override { return "application/octet-stream"; }
};

// Holds only an index.html, which is enough for start-up to pass its index check.
PageTree pageTree() { return PageTree::fromInputs({{"frontend/src/index.html", "<!DOCTYPE html><title>t</title>"}}); }

// Matches the timestamped fatal line. message is used as a regular expression, so callers must
// escape characters such as dots.
bool isFatalLine(const std::string& text, const std::string& message) {
    return std::regex_match(text, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + message + "\n$"));
}

}  // namespace

TEST(FramePermissions, AnyDocumentOfAnotherOriginWithholdsTheGrant) {
    const std::string top = "marlin://app.localhost";
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        D want;
    };
    // A grant needs at least one known frame, and every frame's origin must exactly equal the
    // top's. An opaque null origin, a port, another host, a path or an empty string each count as
    // another origin.
    const Case cases[] = {
        {"the page alone", {top}, D::Allow},
        {"the page and a frame of its own", {top, top}, D::Allow},
        {"frames not known", {}, D::Default},
        {"a loopback frame", {top, "http://127.0.0.1:8790"}, D::Default},
        {"an opaque origin (sandbox, data:)", {top, "null"}, D::Default},
        {"the private scheme with a port", {top, "marlin://app.localhost:1"}, D::Default},
        {"another host of the private scheme", {top, "marlin://evil.localhost"}, D::Default},
        {"an origin with a path is no origin", {top, "marlin://app.localhost/x"}, D::Default},
        {"an empty origin", {top, ""}, D::Default},
    };
    // Both granted kinds get the same answer in every case.
    for (const auto& c : cases)
        for (K kind : {K::Microphone, K::ClipboardRead})
            EXPECT_EQ(permissionFor("marlin://app.localhost/", kind, c.frames), c.want) << c.name;
    // Other kinds stay with the web view's handling whatever the frames.
    EXPECT_EQ(permissionFor("marlin://app.localhost/", K::Camera, {top}), D::Default);
}

// The frame guard's reports, then what the microphone and the clipboard get. The page cannot tell
// which frame asks, so a frame that was ever there counts until a new top document.
TEST(FramePermissions, AFrameOfAnotherOriginCountsUntilTheTopDocumentIsReplaced) {
    const std::string top = "marlin://app.localhost", foreign = "http://127.0.0.1:28800";
    struct Case {
        const char* name;
        std::vector<std::string> reports;
        D want;
    };
    // Each report reads as an event, top or frame, a document id and its origin. A new top id
    // clears the frames seen so far, while the same id reported again keeps them. A restored top
    // brings back what was recorded for its id, and an id never seen counts as unknown. A top that
    // went with nothing after it leaves no grant, and reports missing a part are ignored.
    const Case cases[] = {
        {"the page alone", {"shown top T1 " + top}, D::Allow},
        {"nothing reported yet", {}, D::Default},
        {"a frame of its own that came and went",
         {"shown top T1 " + top, "shown frame F1 " + top, "hidden frame F1 " + top},
         D::Allow},
        {"a foreign frame loaded now", {"shown top T1 " + top, "shown frame F1 " + foreign}, D::Default},
        {"a foreign frame that left",
         {"shown top T1 " + top, "shown frame F1 " + foreign, "hidden frame F1 " + foreign},
         D::Default},
        {"a foreign frame's document replaced by one of the page's",
         {"shown top T1 " + top, "shown frame F1 " + foreign, "hidden frame F1 " + foreign, "shown frame F2 " + top},
         D::Default},
        {"a new top document forgets the old one's frames",
         {"shown top T1 " + top, "shown frame F1 " + foreign, "hidden top T1 " + top, "shown top T2 " + top},
         D::Allow},
        {"a reload reported without the old top's going",
         {"shown top T1 " + top, "shown frame F1 " + foreign, "shown top T2 " + top},
         D::Allow},
        {"the top document went and nothing came", {"shown top T1 " + top, "hidden top T1 " + top}, D::Default},
        {"the same top reported twice keeps its frames",
         {"shown top T1 " + top, "shown frame F1 " + foreign, "shown top T1 " + top},
         D::Default},
        {"a top back from the page cache keeps its past",
         {"shown top T1 " + top, "shown frame F1 " + foreign, "hidden top T1 " + top, "shown top T2 " + foreign,
          "hidden top T2 " + foreign, "restored top T1 " + top},
         D::Default},
        {"a clean top back from the page cache",
         {"shown top T1 " + top, "hidden top T1 " + top, "shown top T2 " + foreign, "hidden top T2 " + foreign,
          "restored top T1 " + top},
         D::Allow},
        {"a top back from the cache whose past is unknown", {"restored top T9 " + top}, D::Default},
        {"garbled reports say nothing",
         {"shown top T1 " + top, "shown", "shown nowhere F1 " + foreign, "shown frame  " + foreign},
         D::Allow},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        PageTree tree = pageTree();
        Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
        // Reports are fed in order. The Camera check shows that other kinds stay with the web view
        // whatever was reported.
        for (const auto& r : c.reports) shell.onFrameReport(r);
        for (K kind : {K::Microphone, K::ClipboardRead})
            EXPECT_EQ(shell.onPermissionRequested("marlin://app.localhost/", kind), c.want) << c.name;
        EXPECT_EQ(shell.onPermissionRequested("marlin://app.localhost/", K::Camera), D::Default) << c.name;
    }
    // The page's process ending takes its documents along: nothing is granted until a new top reports.
    FakePlatform p;
    PageTree tree = pageTree();
    Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
    shell.onFrameReport("shown top T1 " + top);
    shell.onProcessFailed(marlin::platform::ProcessFailure::RenderProcessExited, "");
    EXPECT_EQ(shell.onPermissionRequested("marlin://app.localhost/", K::Microphone), D::Default);
    shell.onFrameReport("shown top T2 " + top);
    EXPECT_EQ(shell.onPermissionRequested("marlin://app.localhost/", K::Microphone), D::Allow);
}

TEST(BackKey, BringsAWindowThatLeftThePageBack) {
    struct Case {
        const char* name;
        std::string now;
        std::vector<std::string> history;  // nearest first
        bool used;
        std::vector<std::string> calls;  // after the key
    };
    // history lists the pages behind, nearest first. The key goes back by the position, counted
    // from 1, of the nearest entry with the exact private origin; in the fourth case that is the
    // third entry, so goBack(3). With no such entry, or with an unreadable address, the start
    // address is loaded again. On the private origin the key is left to the page.
    const Case cases[] = {
        {"on the page the key is the page's", "marlin://app.localhost/", {"https://a.example/"}, false, {}},
        {"on a page of the private origin too", "marlin://app.localhost/docs/", {}, false, {}},
        {"one link away", "https://a.example/", {"marlin://app.localhost/"}, true, {"backHistory", "goBack(1)"}},
        {"past pages a site pushed",
         "https://a.example/#3",
         {"https://a.example/#2", "https://a.example/#1", "marlin://app.localhost/", "https://b.example/"},
         true,
         {"backHistory", "goBack(3)"}},
        {"no way back: the page loads afresh",
         "https://a.example/",
         {"https://b.example/"},
         true,
         {"backHistory", "navigate(marlin://app.localhost/)"}},
        {"a look-alike origin is not the page",
         "http://app.localhost/",
         {"marlin://app.localhost.evil/"},
         true,
         {"backHistory", "navigate(marlin://app.localhost/)"}},
        {"an address that cannot be read", "", {}, true, {"backHistory", "navigate(marlin://app.localhost/)"}},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        // setUri and history set the current address and the back list that the shell reads.
        p.setUri(c.now);
        p.history = c.history;
        PageTree tree = pageTree();
        Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
        // Only the calls made by the key are compared.
        std::size_t before = p.calls().size();
        EXPECT_EQ(shell.onBackKey(), c.used) << c.name;
        auto calls = p.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls)
            << c.name;
    }
}

TEST(MissingIndexPage, OffersTheWayBackToThePage) {
    // The page must hold a link back to the root and no script.
    const std::string page(missingIndexPage());
    EXPECT_NE(page.find("<a id=\"back\" href=\"/\">"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(NewWindows, WebAddressesGoToTheDefaultBrowserOthersNowhere) {
    struct Case {
        const char* uri;
        bool opened;
    };
    // Only http and https addresses with a host are opened, whatever the scheme's case. Every
    // other scheme, and an http address with no host, is refused and logged.
    const Case cases[] = {
        {"https://beian.example.cn/", true},
        {"http://127.0.0.1:8790/x?y#z", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"marlin://app.localhost/docs/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"about:blank", false},
        {"data:text/html,<p>x", false},
        {"mailto:someone@example.com", false},
        {"http:///nohost", false},
        {"", false},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        PageTree tree = pageTree();
        Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
        shell.onNewWindowRequested(c.uri);
        EXPECT_EQ(p.called("openInDefaultBrowser"), c.opened) << c.uri;
        if (c.opened) {
            EXPECT_EQ(p.calls().back(), "openInDefaultBrowser(" + std::string(c.uri) + ")");
        } else {
            EXPECT_NE(p.stderrText().find("a new window was refused"), std::string::npos) << c.uri;
        }
        EXPECT_FALSE(p.called("createWebView")) << c.uri;  // never a second web view
    }
    {
        FakePlatform p;
        PageTree tree = pageTree();
        Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
        // A 1 MiB data address. The log keeps its first 256 characters, the 15 of data:text/html,
        // plus 241, then the full length: 1048576 + 15 = 1048591 bytes.
        shell.onNewWindowRequested("data:text/html," + std::string(1 << 20, 'x'));
        EXPECT_EQ(p.stderrText(),
                  "ERR | a new window was refused for data:text/html," + std::string(241, 'x') + "... (1048591 bytes)\n");
    }
    FakePlatform p;
    // A failing browser launch is logged with the address and the error.
    p.failAt = "openInDefaultBrowser";
    PageTree tree = pageTree();
    Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
    shell.onNewWindowRequested("https://example.com/");
    EXPECT_EQ(p.stderrText(), "ERR | opening https://example.com/ failed: it broke\n");
}

TEST(CrashPage, ShownInTheViewWithALinkBackToThePage) {
    FakePlatform p;
    PageTree tree = pageTree();
    Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
    // The crash page is shown under the start address, its Reload link points there, and it
    // carries no script.
    shell.onProcessFailed(marlin::platform::ProcessFailure::RenderProcessExited, "");
    EXPECT_TRUE(p.called("showHostPage(marlin://app.localhost/)"));
    EXPECT_EQ(p.hostPage, crashPage());
    EXPECT_NE(p.hostPage.find("<a id=\"reload\" href=\"marlin://app.localhost/\">Reload</a>"), std::string::npos);
    EXPECT_EQ(p.hostPage.find("<script"), std::string::npos);

    FakePlatform failing;
    failing.failAt = "showHostPage";
    Shell other(failing, hostOptions(), tree, std::make_unique<NoDetector>());
    other.onProcessFailed(marlin::platform::ProcessFailure::RenderProcessExited, "");
    // The failure line comes first, then the error from the failed showHostPage.
    EXPECT_EQ(failing.stderrText(), "ERR | WebVie2wProcess failed with kind 1\nERR | it broke\n");
}

TEST(HomeFolder, PasswordDatabaseStandsInForAMissingHome) {
    struct Case {
        const char* name;
        std::optional<std::string> home, passwd, xdg;
        std::optional<std::string> data;  // nothing: start-up ends
    };
    // HOME is used when it is set and not empty; otherwise the password database's home stands in.
    // An absolute XDG_CONFIG_HOME needs neither and a relative one is ignored. With no home
    // anywhere, start-up ends with kNoHomeText.
    const Case cases[] = {
        {"HOME set", "/home/u", "/home/pw", std::nullopt, "/home/u/.config/marlin-desk/data"},
        {"no HOME", std::nullopt, "/home/pw", std::nullopt, "/home/pw/.config/marlin-desk/data"},
        {"empty HOME", "", "/home/pw", std::nullopt, "/home/pw/.config/marlin-desk/data"},
        {"XDG_CONFIG_HOME needs no home", std::nullopt, std::nullopt, "/cfg", "/cfg/marlin-desk/data"},
        {"no home anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"only a relative XDG_CONFIG_HOME", std::nullopt, std::nullopt, "cfg", std::nullopt},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        // Cleared so that only the case's own variables exist.
        p.env.clear();
        if (c.home) p.env["HOME"] = *c.home;
        if (c.xdg) p.env["XDG_CONFIG_HOME"] = *c.xdg;
        p.passwdHome = c.passwd;
        // Closes at once, so a start that succeeds ends with 0.
        p.inLoop = [&] { p.events->onCloseRequested(); };
        PageTree tree = pageTree();
        int code = runDesktopShell(p, hostOptions(), tree, std::make_unique<NoDetector>());
        if (c.data) {
            EXPECT_EQ(code, 0) << c.name;
            EXPECT_EQ(p.config.dataFolder, *c.data) << c.name;
        } else {
            EXPECT_EQ(code, 1) << c.name;
            EXPECT_TRUE(isFatalLine(p.stderrText(), std::string(kNoHomeText))) << c.name << ": " << p.stderrText();
            EXPECT_FALSE(p.called("createWebView")) << c.name;  // nothing lands in the working folder
        }
    }
}

TEST(LinkedRuntime, TooOldEndsTheStartBeforeAnyWindow) {
    struct Case {
        std::optional<std::string> version;
        bool starts;
    };
    // Versions compare part by part as numbers: 2.41.99 is below 2.42.0 even though its last part
    // is larger, and 3.0.0 passes. A string that does not parse fails the check.
    const Case cases[] = {
        {"2.50.6", true},  {"2.42.0", true},  {"3.0.0", true},          {"2.41.99", false},
        {"2.40.5", false}, {"1.99.0", false}, {"not a version", false},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        p.runtimeVersion = c.version;
        p.inLoop = [&] { p.events->onCloseRequested(); };
        PageTree tree = pageTree();
        int code = runDesktopShell(p, hostOptions(), tree, std::make_unique<NoDetector>());
        EXPECT_EQ(code, c.starts ? 0 : 1) << *c.version;
        EXPECT_EQ(p.called("createWindow"), c.starts) << *c.version;
        if (c.starts) continue;
        // A version that cannot be read is named as an unknown version in both messages.
        const std::string found = *c.version == "not a version" ? "an unknown version" : *c.version;
        auto calls = p.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "showErrorBox(Missing Requirements|This program needs WebKitGTK 2.42.0 or later, but "
                                "WebKitGTK " +
                                    found + " is installed. Please update WebKitGTK with your system's package manager.)");
        // The dots are escaped because the message is used as a regular expression.
        EXPECT_TRUE(isFatalLine(p.stderrText(),
                                "WebKitGTK " + found + " is older than 2\\.42\\.0, the oldest this program runs with"))
            << p.stderrText();
    }
}
