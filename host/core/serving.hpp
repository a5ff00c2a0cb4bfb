/*
 * Declares the private origin's fixed names and the server that answers its requests.
 * `PageServer::serve` takes one request and returns one complete `Answer`, built from the page
 * tree and the two bridge scripts it was given. The server holds the tree and the content types by
 * reference, so both must outlive it.
 */
#pragma once
// Answers for requests to the private origin, built whole in memory from the page tree.
#include <string>
#include <string_view>

#include "core/content_type.hpp"
#include "core/http_message.hpp"
#include "core/page_tree.hpp"
#include "core/text.hpp"

namespace marlin::core {

inline constexpr std::string_view kScheme = "marlin";
inline constexpr std::string_view kHost = "app.localhost";
// The scheme and host above joined as an address, ending at the root folder.
inline constexpr std::string_view kOriginRoot = "marlin://app.localhost/";
inline constexpr std::string_view kProductToken = "marlin-desk/1.0.0";
inline constexpr std::string_view kTransportScriptPath = "/__marlin/bridge/transport.js";
inline constexpr std::string_view kNamespaceScriptPath = "/__marlin/bridge/namespace.js";

// The user agent with the product token appended after one space.
std::string userAgentWithToken(std::string_view userAgent);

bool isPrivateOrigin(const UrlParts& url);

class PageServer {
public:
    // With the default empty scripts, their two paths are still answered, with status 200 and an
    // empty body.
    PageServer(const PageTree& tree, std::string servedRoot, ContentTypes& types, const Log& log,
               std::string transportScript = {}, std::string namespaceScript = {});

    Answer serve(const LocalRequest& request) const;

private:
    void lookup(std::string_view urlPath, const Headers& headers, AnswerRecorder& out) const;
    void indexAnswer(std::string_view urlPath, const Headers& headers, AnswerRecorder& out) const;
    void fileAnswer(std::string_view name, std::string_view data, const Headers& headers, AnswerRecorder& out) const;

    const PageTree& tree_;
    std::string root_;
    ContentTypes& types_;
    // A copy of the log is held, unlike the tree and types, which are referenced.
    Log log_;
    std::string transport_, namespace_;
};

std::string_view missingIndexPage();

}  // namespace marlin::core
