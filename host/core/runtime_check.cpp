/*
 * Checks at start-up that a web view runtime of a usable version is present. runtimeCheck checks
 * the linked library's version when the platform reports one, and otherwise looks for an installed
 * runtime. For each runtime channel it reads the install folder from the registry, machine-wide
 * before per-user, takes the version from the folder's last segment, and accepts the first one
 * that is new enough and holds the browser library. If none is current, the user is asked, and
 * then the installer is downloaded, its signature verified, and it is run and deleted.
 */
#include "core/runtime_check.hpp"

#include <limits>
#include <vector>

#include "platform/platform.hpp"

namespace marlin::core {

using platform::RegistryRoot;
using platform::RuntimeSystem;

namespace {

// An optional sign and then digits only. The magnitude is checked after each digit, and the bound
// of INT32_MAX+1 lets "-2147483648" pass while "2147483648" fails once the sign is applied.
std::optional<std::int32_t> number(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A path that starts at a separator, or a drive path such as "C:\x", counts as absolute; "C:x"
// does not.
bool isAbsolute(std::string_view p) {
    if (!p.empty() && isSeparator(p.front())) return true;
    return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
           isSeparator(p[2]);
}

std::string_view lastSegment(std::string_view p) {
    while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
    auto at = p.find_last_of("\\/");
    return at == std::string_view::npos ? p : p.substr(at + 1);
}

Status failWithBox(RuntimeSystem& system, std::string text) {
    system.showErrorBox(kFailureTitle, text);
    return Error{std::move(text)};
}

// Every failure is both shown in a box and returned. The file is deleted before the exit code is
// looked at, so it is removed even after a failed installer. A failed delete is reported instead
// of the exit code.
Status install(RuntimeSystem& system) {
    auto folder = system.temporaryFolder();
    if (!folder) return failWithBox(system, folder.error().text);
    std::string path = folder.value();
    if (!path.empty() && !isSeparator(path.back())) path += '\\';
    path += kInstallerFile;
    if (auto e = system.download(kInstallerAddress, path)) return failWithBox(system, e->text);
    // Nothing unverified is run.
    if (auto e = system.verifySignature(path)) return failWithBox(system, e->text);
    auto code = system.runAndWait(path);
    if (!code) return failWithBox(system, code.error().text);
    // A file left behind counts as a failure even after a successful installer.
    if (auto e = system.deleteFile(path)) return failWithBox(system, e->text);
    if (code.value() != 0) return failWithBox(system, std::string(kInstallFailedText));
    return std::nullopt;
}

}  // namespace

// Text after the first space is the channel, but only when the space is not the first character,
// so " 1.2" fails as a number. An empty part, as in "1..2", also fails. Parts that are not written
// keep the Version's defaults.
std::optional<Version> parseVersion(std::string_view text) {
    Version v;
    if (auto space = text.find(' '); space != std::string_view::npos && space > 0) {
        v.channel = std::string(text.substr(space + 1));
        text = text.substr(0, space);
    }
    std::size_t part = 0, start = 0;
    for (;;) {
        if (part == v.numbers.size()) return std::nullopt;  // a fifth part
        auto dot = text.find('.', start);
        auto n = number(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!n) return std::nullopt;
        v.numbers[part++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return v;
}

// Writes every slot of numbers, so the text can hold more parts than were parsed.
std::string versionText(const Version& v) {
    std::string out;
    for (std::size_t i = 0; i < v.numbers.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(v.numbers[i]);
    }
    if (!v.channel.empty()) out += " " + v.channel;
    return out;
}

Result<VersionOrder> compareVersions(std::string_view a, std::string_view b) {
    auto va = parseVersion(a);
    if (!va) return Error{"not a version: \"" + std::string(a) + "\""};
    auto vb = parseVersion(b);
    if (!vb) return Error{"not a version: \"" + std::string(b) + "\""};
    for (std::size_t i = 0; i < va->numbers.size(); ++i) {
        if (va->numbers[i] < vb->numbers[i]) return VersionOrder::Less;
        if (va->numbers[i] > vb->numbers[i]) return VersionOrder::Greater;
    }
    return VersionOrder::Equal;
}

Result<std::optional<FoundRuntime>> findInstalledRuntime(RuntimeSystem& system) {
    const auto oldest = *parseVersion(kOldestRuntime);
    for (const auto& channel : kRuntimeChannels) {
        std::string key = std::string(kRuntimeKeyPrefix) + std::string(channel.guid);
        for (RegistryRoot root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
            auto value = system.readRegistryString(root, key, kRuntimeValue);
            // A registry read that fails ends the whole search with its error, whereas a missing
            // or empty value just moves on to the next place.
            if (value.failed) return *value.failed;
            if (!value.value || value.value->empty()) continue;
            std::string folder = *value.value;
            auto version = parseVersion(lastSegment(folder));
            if (!version) continue;
            version->channel = std::string(channel.name);
            // Both texts come from versionText, whose output always parses back, so value() is not
            // reached on an error.
            if (compareVersions(versionText(*version), versionText(oldest)).value() == VersionOrder::Less) continue;
            // A relative install folder is taken relative to the executable's folder.
            if (!isAbsolute(folder)) {
                std::string base = system.executableFolder();
                if (!base.empty() && !isSeparator(base.back())) base += '\\';
                folder = base + folder;
            }
            if (!isSeparator(folder.back())) folder += '\\';
            std::string library = folder + "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
            auto exists = system.fileExists(library);
            if (exists.failed) return *exists.failed;
            if (!exists.value || !*exists.value) continue;
            return std::optional<FoundRuntime>(FoundRuntime{versionText(*version), std::move(library)});
        }
    }
    return std::optional<FoundRuntime>();
}

Status checkInstalledRuntime(RuntimeSystem& system) {
    auto found = findInstalledRuntime(system);
    if (!found) return found.error();
    // A runtime older than kRequiredRuntime takes the same path as no runtime; only the question's
    // text differs.
    if (found.value() && compareVersions(found.value()->version, kRequiredRuntime).value() != VersionOrder::Less)
        return std::nullopt;
    bool ok = system.askOkCancel(kMissingTitle, found.value() ? kOutdatedText : kMissingText);
    if (!ok) return Error{std::string(kDeclinedError)};
    // The new runtime is taken as installed; the search is not repeated.
    return install(system);
}

// A version text that does not parse counts as too old, and the messages then name "an unknown
// version".
Status checkLinkedRuntime(platform::Platform& platform, std::string_view versionInUse) {
    auto order = compareVersions(versionInUse, kOldestLinkedRuntime);
    if (order && order.value() != VersionOrder::Less) return std::nullopt;
    std::string found = parseVersion(versionInUse) ? std::string(versionInUse) : "an unknown version";
    std::string text = "This program needs WebKitGTK " + std::string(kOldestLinkedRuntime) + " or later, but WebKitGTK " +
                       found + " is installed. Please update WebKitGTK with your system's package manager.";
    platform.showErrorBox(kMissingTitle, text);
    return Error{"WebKitGTK " + found + " is older than " + std::string(kOldestLinkedRuntime) +
                 ", the oldest this program runs with"};
}

// A platform that reports neither a linked version nor an installed runtime needs no check.
Status runtimeCheck(platform::Platform& platform) {
    if (auto linked = platform.linkedRuntimeVersion()) return checkLinkedRuntime(platform, *linked);
    if (auto* installed = platform.installedRuntime()) return checkInstalledRuntime(*installed);
    return std::nullopt;
}

}  // namespace marlin::core
