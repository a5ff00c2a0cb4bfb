#pragma once
// The web-view runtime check at start-up: version texts and their order, the search over the
// installed runtimes, the question to the user and the installation.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace marlin::platform {
class Platform;
}

namespace marlin::core {

struct Version {
    std::array<std::int32_t, 4> numbers{};  // major, minor, build, revision
    std::string channel;                    // after the first space; no part in comparisons
};

// Up to four "."-separated decimal numbers, each fitting a signed 32-bit integer, missing ones 0.
std::optional<Version> parseVersion(std::string_view text);
std::string versionText(const Version& v);  // four numbers, then " channel" when there is one

enum class VersionOrder { Less, Equal, Greater };
Result<VersionOrder> compareVersions(std::string_view a, std::string_view b);

struct RuntimeChannel {
    std::string_view name;  // empty for stable
    std::string_view guid;
};
inline constexpr std::array<RuntimeChannel, 4> kRuntimeChannels{{
    {"", "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"beta", "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"dev", "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"canary", "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
}};
inline constexpr std::string_view kRuntimeKeyPrefix = "Software\\Microsoft\\EdgeUpdate\\ClientState\\";
inline constexpr std::string_view kRuntimeValue = "EBWebView";
inline constexpr std::string_view kOldestRuntime = "86.0.616.0";  // older counts as not installed
inline constexpr std::string_view kRequiredRuntime = "94.0.992.31";
inline constexpr std::string_view kInstallerAddress = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr std::string_view kInstallerFile = "MicrosoftEdgeWebview2Setup.exe";

inline constexpr std::string_view kMissingTitle = "Missing Requirements";
inline constexpr std::string_view kMissingText =
    "The WebView2 runtime is required. Press Ok to download and install. Note: The installer will download "
    "silently so please wait.";
inline constexpr std::string_view kOutdatedText =
    "The WebView2 runtime needs updating. Press Ok to download and install. Note: The installer will download "
    "silently so please wait.";
inline constexpr std::string_view kDeclinedError = "WebView2 runtime not installed";
inline constexpr std::string_view kFailureTitle = "Error";
inline constexpr std::string_view kInstallFailedText = "The runtime failed to install correctly. Please try again.";

// The oldest WebKitGTK whose behaviour the Linux host relies on: the private scheme's full answers
// (status and headers, 2.36), script worlds with their own message handlers (2.22) and the
// clipboard's permission request (2.42).
inline constexpr std::string_view kOldestLinkedRuntime = "2.42.0";

struct FoundRuntime {
    std::string version;        // version text, with the channel's name
    std::string clientLibrary;  // path of the runtime's client library
};

// Nothing (no runtime), a runtime, or the failure that ended the search.
Result<std::optional<FoundRuntime>> findInstalledRuntime(platform::RuntimeSystem& system);

// Ends with an error whose text ends the start; shows the boxes on the way.
Status checkInstalledRuntime(platform::RuntimeSystem& system);
Status checkLinkedRuntime(platform::Platform& platform, std::string_view versionInUse);
Status runtimeCheck(platform::Platform& platform);

}  // namespace marlin::core
