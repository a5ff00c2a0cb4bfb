/*
 * Tests the runtime lookup and check against a scripted system that records every registry read,
 * question, box and install step as one text line. The first test parses and compares version
 * texts. The search tests show findInstalledRuntime reading fixed keys, machine root before user
 * root, taking a version from the folder's last segment and requiring the client library to exist.
 * The check test shows checkInstalledRuntime comparing that version with two thresholds, asking
 * the user, then running temporary folder, download, signature check, installer and delete in that
 * order, with a single error box when a step fails.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/runtime_check.hpp"

using namespace marlin::core;
using marlin::platform::Lookup;
using marlin::platform::RegistryRoot;

namespace {

// Only the last key segment; the fake takes everything after the final backslash as the key, so
// these must match that segment exactly to hit the maps below.
constexpr const char* kStable = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kBeta = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
constexpr const char* kCanary = "{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
// Where the check is expected to save the download: the fake's temporary folder joined with the
// installer's file name. The boxes test for this exact path in files.
const std::string kInstaller = "C:\\Temp\\MicrosoftEdgeWebview2Setup.exe";

// A scripted machine: registry values, files, the user's answer and each installation step.
struct FakeRuntimeSystem : marlin::platform::RuntimeSystem {
    // An entry here makes the key hold that folder; a key found in neither map reads as absent,
    // which the search treats as nothing installed there.
    std::map<std::pair<RegistryRoot, std::string>, std::string> values;  // (root, GUID) -> folder
    // Checked before values, so a denied key fails even when it also has a folder.
    std::map<std::pair<RegistryRoot, std::string>, std::string> denied;  // (root, GUID) -> failure
    std::set<std::string> files;
    // Only an exact match fails; every other path is answered from files.
    std::string deniedFile;  // looking for it fails
    bool answerOk = false;
    // Each one that is set makes its step return that text as the error; steps left unset succeed.
    std::optional<std::string> tempFailure, downloadFailure, signatureFailure, startFailure, deleteFailure;
    // Returned by runAndWait once the installer starts; the cases below treat 0 as a good install
    // and 1 as a failed one.
    int installerExit = 0;
    // Every registry read, question, box and install step in call order; the check test drops
    // lines starting with HK so it compares only the rest.
    std::vector<std::string> calls;

    // Puts folder under the key and, unless withLibrary is false, creates the client library below
    // it at the relative path the search expects.
    void install(RegistryRoot root, const std::string& guid, const std::string& folder, bool withLibrary = true) {
        values[{root, guid}] = folder;
        if (withLibrary) files.insert(folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    }

    Lookup<std::string> readRegistryString(RegistryRoot root, std::string_view key, std::string_view value) override {
        std::string k(key);
        // Fails the test if the code reads any key outside this prefix or any value name but this
        // one.
        EXPECT_EQ(k.rfind("Software\\Microsoft\\EdgeUpdate\\ClientState\\", 0), 0u);
        EXPECT_EQ(value, "EBWebView");
        std::string guid = k.substr(k.rfind('\\') + 1);
        calls.push_back(std::string(root == RegistryRoot::LocalMachine ? "HKLM " : "HKCU ") + guid);
        // A denied key wins over a stored value; the empty Lookup returned below, with neither
        // value nor error, means the key is absent.
        if (auto d = denied.find({root, guid}); d != denied.end()) return {std::nullopt, Error{d->second}};
        if (auto v = values.find({root, guid}); v != values.end()) return {v->second, std::nullopt};
        return {};
    }
    Lookup<bool> fileExists(std::string_view path) override {
        // The denied path reports an error instead of true or false, so the search can be made to
        // fail at the library check rather than at the registry.
        if (path == deniedFile) return {std::nullopt, Error{"Access is denied."}};
        return {files.count(std::string(path)) > 0, std::nullopt};
    }
    // Base folder for relative registry folders, as the relative-folder case shows.
    std::string executableFolder() override { return "C:\\Program Files\\marlin"; }
    // Records the question with its title and returns the scripted answer; false plays the part of
    // Cancel.
    bool askOkCancel(std::string_view title, std::string_view text) override {
        calls.push_back("ask " + std::string(title) + ": " + std::string(text));
        return answerOk;
    }
    // Notes whether the installer is still on disk when the box appears, so the cases can tell
    // whether deletion came before or after the box.
    void showErrorBox(std::string_view title, std::string_view text) override {
        calls.push_back("box " + std::string(title) + ": " + std::string(text) +
                        (files.count(kInstaller) ? " [installer present]" : " [installer gone]"));
    }
    Result<std::string> temporaryFolder() override {
        if (tempFailure) return Error{*tempFailure};
        return std::string("C:\\Temp");
    }
    // A successful download creates the file, so later boxes see the installer present; a failed
    // one leaves it absent.
    Status download(std::string_view url, std::string_view path) override {
        calls.push_back("download " + std::string(url) + " -> " + std::string(path));
        if (downloadFailure) return Error{*downloadFailure};
        files.insert(std::string(path));
        return std::nullopt;
    }
    Status verifySignature(std::string_view path) override {
        calls.push_back("verify " + std::string(path));
        if (signatureFailure) return Error{*signatureFailure};
        return std::nullopt;
    }
    Result<int> runAndWait(std::string_view path) override {
        calls.push_back("run " + std::string(path));
        if (startFailure) return Error{*startFailure};
        return installerExit;
    }
    // A failed delete keeps the file, which the delete-failure case sees as installer present in
    // its box.
    Status deleteFile(std::string_view path) override {
        calls.push_back("delete " + std::string(path));
        if (deleteFailure) return Error{*deleteFailure};
        files.erase(std::string(path));
        return std::nullopt;
    }
};

// The expected question lines, built from the header's texts: kMissingText when no usable runtime
// was found, kOutdatedText when the found one is too old.
const std::string kMissingBox = "ask Missing Requirements: " + std::string(kMissingText);
const std::string kOutdatedBox = "ask Missing Requirements: " + std::string(kOutdatedText);

}  // namespace

// Canonical text pads a version to four numbers and keeps a channel name after one space. Each
// number must fit a signed 32-bit int, so 2147483647 parses and 2147483648 does not; five parts,
// empty parts, a trailing dot, an empty text and letters stuck to a number all fail.
TEST(RuntimeVersion, TextsAndOrder) {
    struct Case {
        const char* text;
        std::optional<std::string> canonical;  // nothing: no version
    };
    const Case cases[] = {
        {"94.0.992.31", "94.0.992.31"},
        {"95", "95.0.0.0"},
        {"120.0.2210.91 beta", "120.0.2210.91 beta"},
        {"1.2 dev build", "1.2.0.0 dev build"},
        {"2147483647.0.0.1", "2147483647.0.0.1"},
        {"-1.0", "-1.0.0.0"},
        {"2147483648", std::nullopt},  // does not fit
        {"1.2.3.4.5", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.", std::nullopt},
        {"", std::nullopt},
        {" 1.2", std::nullopt},  // a leading space starts no channel name
        {"1.2a", std::nullopt},
        {"v94", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = parseVersion(c.text);
        // A failed parse must pair with no canonical text and the reverse; the assert stops before
        // versionText is called on nothing.
        ASSERT_EQ(v.has_value(), c.canonical.has_value()) << c.text;
        if (v) {
            EXPECT_EQ(versionText(*v), *c.canonical) << c.text;
        }
    }

    struct Order {
        const char *a, *b;
        VersionOrder want;
    };
    const Order orders[] = {
        {"94.0.992.31", "94.0.992.31", VersionOrder::Equal},
        {"94.0.992.30", "94.0.992.31", VersionOrder::Less},
        {"95", "94.0.992.31", VersionOrder::Greater},
        {"94.0.992.31 canary", "94.0.992.31", VersionOrder::Equal},
        {"86.0.616", "86.0.616.0", VersionOrder::Equal},
        {"10.0", "9.99", VersionOrder::Greater},  // numbers, not text
        {"2.42.0", "2.50.6", VersionOrder::Less},
    };
    for (const auto& o : orders) {
        auto r = compareVersions(o.a, o.b);
        ASSERT_TRUE(r) << o.a;
        EXPECT_EQ(r.value(), o.want) << o.a << " vs " << o.b;
    }
    // Either side failing to parse, first or second, makes the whole comparison fail instead of
    // ordering anything.
    EXPECT_FALSE(compareVersions("1.2.3.4.5", "1"));
    EXPECT_FALSE(compareVersions("1", "x"));
}

// With an empty registry the search succeeds with no runtime after exactly eight reads: four
// channel keys, kStable first and kCanary last, each read under the machine root and then the user
// root.
TEST(RuntimeSearch, ChannelsInOrderMachineBeforeUser) {
    FakeRuntimeSystem s;
    auto none = findInstalledRuntime(s);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.value());
    EXPECT_EQ(s.calls, (std::vector<std::string>{
                           "HKLM {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", "HKCU {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                           "HKLM {2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}", "HKCU {2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
                           "HKLM {0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", "HKCU {0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",
                           "HKLM {65C35B14-6C1D-4122-AC46-7148CC9D6497}", "HKCU {65C35B14-6C1D-4122-AC46-7148CC9D6497}"}));
}

// Each case starts from a fresh fake; version is the text the search reports, with a channel name
// appended for keys other than kStable, and library is the full path it found.
TEST(RuntimeSearch, WhatALocationHolds) {
    struct Case {
        const char* name;
        std::function<void(FakeRuntimeSystem&)> setUp;
        std::optional<std::string> version;  // nothing: absent
        std::string library;
    };
    const std::vector<Case> cases = {
        {"per-user only",
         [](auto& s) { s.install(RegistryRoot::CurrentUser, kStable, "C:\\Users\\u\\EdgeWebView\\100.0.1185.36"); },
         "100.0.1185.36", "C:\\Users\\u\\EdgeWebView\\100.0.1185.36\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"machine wins over user",
         [](auto& s) {
             // Both roots hold kStable; the machine folder is read first and taken although the
             // user folder is newer.
             s.install(RegistryRoot::LocalMachine, kStable, "C:\\EdgeWebView\\99.0.1150.30");
             s.install(RegistryRoot::CurrentUser, kStable, "C:\\Users\\u\\EdgeWebView\\120.0.1.1");
         },
         "99.0.1150.30", "C:\\EdgeWebView\\99.0.1150.30\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"stable below 86.0.616.0 is skipped for beta",
         [](auto& s) {
             s.install(RegistryRoot::LocalMachine, kStable, "C:\\EdgeWebView\\86.0.615.99");
             s.install(RegistryRoot::CurrentUser, kBeta, "C:\\Beta\\120.0.2210.91");
         },
         "120.0.2210.91 beta", "C:\\Beta\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"folder without the client library",
         [](auto& s) {
             // The stable folder lacks the client library, so it is skipped and the later canary
             // key is used.
             s.install(RegistryRoot::LocalMachine, kStable, "C:\\EdgeWebView\\110.0.1.1", false);
             s.install(RegistryRoot::LocalMachine, kCanary, "C:\\Canary\\121.0.1.1");
         },
         "121.0.1.1 canary", "C:\\Canary\\121.0.1.1\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"empty value, then a segment that is no version",
         [](auto& s) {
             // The empty value is passed over and the user folder named current yields no version,
             // so nothing is found and the search still succeeds with an empty answer.
             s.values[{RegistryRoot::LocalMachine, kStable}] = "";
             s.install(RegistryRoot::CurrentUser, kStable, "C:\\EdgeWebView\\current");
         },
         std::nullopt, ""},
        {"relative to the executable, trailing separator",
         [](auto& s) {
             // A relative folder is joined to executableFolder; the trailing backslash yields
             // neither an empty last segment nor a doubled separator in the library path.
             s.values[{RegistryRoot::LocalMachine, kStable}] = "runtime\\95\\";
             s.files.insert("C:\\Program Files\\marlin\\runtime\\95\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
         },
         "95.0.0.0", "C:\\Program Files\\marlin\\runtime\\95\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"exactly the oldest counted", [](auto& s) { s.install(RegistryRoot::LocalMachine, kStable, "D:\\wv\\86.0.616.0"); },
         "86.0.616.0", "D:\\wv\\86.0.616.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
    };
    for (const auto& c : cases) {
        FakeRuntimeSystem s;
        c.setUp(s);
        auto r = findInstalledRuntime(s);
        // The search itself must succeed in every case; only whether it found a runtime differs.
        ASSERT_TRUE(r) << c.name;
        ASSERT_EQ(r.value().has_value(), c.version.has_value()) << c.name;
        if (!c.version) continue;
        EXPECT_EQ(r.value()->version, *c.version) << c.name;
        EXPECT_EQ(r.value()->clientLibrary, c.library) << c.name;
    }
}

// A failure other than an absent key stops the search at once: the denied user read of kStable
// returns its error although beta holds a good runtime.
TEST(RuntimeSearch, OtherFailuresEndTheSearch) {
    FakeRuntimeSystem key;
    key.denied[{RegistryRoot::CurrentUser, kStable}] = "Access is denied.";
    key.install(RegistryRoot::CurrentUser, kBeta, "C:\\Beta\\120.0.2210.91");
    auto r = findInstalledRuntime(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Access is denied.");
    EXPECT_EQ(key.calls.size(), 2u);  // beta never looked at
    // With the check: no box at all.
    EXPECT_EQ(checkInstalledRuntime(key)->text, "Access is denied.");
    // This checks every recorded call, not only the boxes: no question line appears either.
    for (const auto& c : key.calls) EXPECT_NE(c.rfind("ask", 0), 0u) << c;

    FakeRuntimeSystem file;
    // Here the registry read succeeds and the library check fails; fileExists reports the denied
    // path and the check returns that error unchanged.
    file.values[{RegistryRoot::LocalMachine, kStable}] = "C:\\wv\\100.0.0.0";
    file.deniedFile = "C:\\wv\\100.0.0.0\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    EXPECT_EQ(checkInstalledRuntime(file)->text, "Access is denied.");
}

TEST(RuntimeCheck, ThresholdAndTheQuestion) {
    struct Case {
        const char* name;
        std::function<void(FakeRuntimeSystem&)> setUp;
        std::vector<std::string> calls;  // after the registry reads
        std::optional<std::string> error;
    };
    // The expected download line: the fixed address the check fetches from, saved to kInstaller.
    const std::string dl = "download https://go.microsoft.com/fwlink/p/?LinkId=2124703 -> " + kInstaller;
    const std::vector<Case> cases = {
        {"exactly the required version passes",
         [](auto& s) { s.install(RegistryRoot::LocalMachine, kStable, "C:\\wv\\94.0.992.31"); },
         {},
         std::nullopt},
        {"a folder named 95 passes",
         [](auto& s) { s.install(RegistryRoot::LocalMachine, kStable, "C:\\wv\\95"); },
         {},
         std::nullopt},
        {"one revision older asks to update, Cancel",
         [](auto& s) { s.install(RegistryRoot::LocalMachine, kStable, "C:\\wv\\94.0.992.30"); },
         {kOutdatedBox},
         "WebView2 runtime not installed"},
        {"stable 90 hides beta 120",
         [](auto& s) {
             s.install(RegistryRoot::LocalMachine, kStable, "C:\\wv\\90.0.818.66");
             s.install(RegistryRoot::LocalMachine, kBeta, "C:\\beta\\120.0.2210.91");
         },
         {kOutdatedBox},
         "WebView2 runtime not installed"},
        {"stable below the oldest and nothing else is missing",
         [](auto& s) { s.install(RegistryRoot::LocalMachine, kStable, "C:\\wv\\85.0.564.68"); },
         {kMissingBox},
         "WebView2 runtime not installed"},
        {"OK without a network",
         [](auto& s) {
             s.answerOk = true;
             // The download fails before creating the file, so the box finds the installer gone
             // and no verify, run or delete follows.
             s.downloadFailure = "Get \"https://go.microsoft.com/\": dial tcp: lookup go.microsoft.com: no such host";
         },
         {kMissingBox, dl,
          "box Error: Get \"https://go.microsoft.com/\": dial tcp: lookup go.microsoft.com: no such host [installer gone]"},
         "Get \"https://go.microsoft.com/\": dial tcp: lookup go.microsoft.com: no such host"},
        {"no temporary folder",
         [](auto& s) {
             s.answerOk = true;
             // Without a temporary folder there is no path to download to, so the box comes
             // straight after the question.
             s.tempFailure = "no temporary folder";
         },
         {kMissingBox, "box Error: no temporary folder [installer gone]"},
         "no temporary folder"},
        {"signature does not verify: never run",
         [](auto& s) {
             s.answerOk = true;
             // Verify comes before run, so a file that fails it is never started; it is also not
             // deleted, and the box finds it present.
             s.signatureFailure = "the file is not signed by Microsoft";
         },
         {kMissingBox, dl, "verify " + kInstaller, "box Error: the file is not signed by Microsoft [installer present]"},
         "the file is not signed by Microsoft"},
        {"installer cannot be started: the file stays",
         [](auto& s) {
             s.answerOk = true;
             // A start failure skips the delete, leaving the downloaded file on disk.
             s.startFailure = "not a valid application";
         },
         {kMissingBox, dl, "verify " + kInstaller, "run " + kInstaller,
          "box Error: not a valid application [installer present]"},
         "not a valid application"},
        {"installer exits 1: deleted before its box",
         [](auto& s) {
             s.answerOk = true;
             // A nonzero exit deletes the installer first and then shows the failed-install text
             // in the box.
             s.installerExit = 1;
         },
         {kMissingBox, dl, "verify " + kInstaller, "run " + kInstaller, "delete " + kInstaller,
          "box Error: The runtime failed to install correctly. Please try again. [installer gone]"},
         "The runtime failed to install correctly. Please try again."},
        {"successful install whose file cannot be deleted",
         [](auto& s) {
             s.answerOk = true;
             // Even after a good exit, a failed delete becomes the result and gets its own box.
             s.deleteFailure = "The process cannot access the file";
         },
         {kMissingBox, dl, "verify " + kInstaller, "run " + kInstaller, "delete " + kInstaller,
          "box Error: The process cannot access the file [installer present]"},
         "The process cannot access the file"},
        {"successful install: the start goes on without a second search",
         [](auto& s) { s.answerOk = true; },
         {kMissingBox, dl, "verify " + kInstaller, "run " + kInstaller, "delete " + kInstaller},
         std::nullopt},
    };
    // Each case runs on a fresh fake; registry reads are dropped from the recorded calls so that
    // only questions, boxes and install steps are compared.
    for (const auto& c : cases) {
        FakeRuntimeSystem s;
        c.setUp(s);
        Status r = checkInstalledRuntime(s);
        ASSERT_EQ(r.has_value(), c.error.has_value()) << c.name;
        if (r) {
            EXPECT_EQ(r->text, *c.error) << c.name;
        }
        std::vector<std::string> rest;
        for (const auto& call : s.calls)
            if (call.rfind("HK", 0) != 0) rest.push_back(call);
        EXPECT_EQ(rest, c.calls) << c.name;
    }
}
