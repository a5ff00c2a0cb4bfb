#pragma once
// What the runtime check needs of a desktop whose web-view runtime is installed apart from the
// program: its registration, the file system, two kinds of box, a download and a process.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlin::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// A look-up that can find nothing without failing.
template <class T>
struct Lookup {
    std::optional<T> value;             // found
    std::optional<core::Error> failed;  // could not look (access denied, ...)
};

class RuntimeSystem {
public:
    virtual ~RuntimeSystem() = default;

    // A string value of a key in the 32-bit view; nothing when the key or the value is missing.
    virtual Lookup<std::string> readRegistryString(RegistryRoot root, std::string_view key, std::string_view value) = 0;
    virtual Lookup<bool> fileExists(std::string_view path) = 0;
    virtual std::string executableFolder() = 0;

    // Without owner window; OK/Cancel without icon: true for OK. The error box has the error icon.
    virtual bool askOkCancel(std::string_view title, std::string_view text) = 0;
    virtual void showErrorBox(std::string_view title, std::string_view text) = 0;

    virtual core::Result<std::string> temporaryFolder() = 0;
    // HTTPS GET, certificate verified, redirects followed; the body replaces the file.
    virtual core::Status download(std::string_view url, std::string_view path) = 0;
    // The file carries a valid signature whose signer is the runtime's publisher.
    virtual core::Status verifySignature(std::string_view path) = 0;
    virtual core::Result<int> runAndWait(std::string_view path) = 0;  // exit code
    virtual core::Status deleteFile(std::string_view path) = 0;
};

}  // namespace marlin::platform
