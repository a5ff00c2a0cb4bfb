// Answers for requests to the private origin from the page tree: files, folders, ranges and the
// page with the bridge scripts in its head.
#include "core/serving.hpp"

#include <random>

#include "core/html_inject.hpp"
#include "core/ranges.hpp"

namespace marlin::core {

namespace {

// Sent as the body of a 500 answer when a folder's address lacks the trailing slash.
constexpr std::string_view kDirectoryText =
    "a directory has been requested without a trailing slash, please add a trailing slash to your request";
constexpr std::string_view kFileText =
    "a file has been requested with a trailing slash, please remove the trailing slash from your request";

// A logo picture for the missing-index page, kept as a data address so the page needs nothing else.
constexpr std::string_view kMissingIndexPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
    "<title>index.html not found</title>\n<style>\n"
    "html, body { margin: 0; }\n"
    "body { background: rgb(33, 37, 43); color: white; text-align: center; padding-top: 40px;\n"
    "  font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, Ubuntu, sans-serif; }\n"
    ".logo { width: 50%; height: 30%; }\n"
    ".title { font-size: 2rem; margin-top: 20px; }\n"
    "a { display: inline-block; margin-top: 20px; padding: 8px 24px; border-radius: 6px;\n"
    "  background: white; color: rgb(33, 37, 43); text-decoration: none; }\n"
    "</style>\n</head>\n<body>\n"
    "<img class=\"logo\" alt=\"\" src=\"data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAABgAAAAYCAYAAADgdz34AAAATElEQVR42mNgGAzAdsex/9gwTQylimWkGk6SJeQaTpQllBqO1xJqGY7TkqFt"
    "AbUNx7Bk1IIRYMFoRqN7eTRwxTVdKhy6VJl0qfSpBQD08Rc9W/S+uQAAAABJRU5ErkJggg==\">\n"
    "<div class=\"title\">index.html not found</div>\n"
    "<p>Please try reloading the page</p>\n"
    "<a id=\"back\" href=\"/\">Back to the page</a>\n"
    "</body>\n</html>\n";

// An empty suffix always matches, and a text shorter than the suffix never does.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The newline is added here; `serve` strips one trailing newline again before it logs the body.
Answer errorAnswer(std::string_view message) {
    Answer a;
    a.status = 500;
    a.headers.add("Content-Type", "text/plain; charset=utf-8");
    a.headers.add("X-Content-Type-Options", "nosniff");
    a.body = std::string(message) + "\n";
    return a;
}

// Has no headers and no body, so `copyInto` writes the status alone.
Answer statusOnly(int status) {
    Answer a;
    a.status = status;
    return a;
}

// Thirty random hex digits that separate the parts of a multipart range answer; each answer gets a
// fresh one.
std::string boundary() {
    std::random_device rd;
    std::uniform_int_distribution<int> hex(0, 15);
    std::string b;
    for (int i = 0; i < 30; ++i) b += "0123456789abcdef"[hex(rd)];
    return b;
}

}  // namespace

std::string userAgentWithToken(std::string_view ua) {
    std::string out(ua);
    out += ' ';
    out += kProductToken;
    return out;
}

bool isPrivateOrigin(const UrlParts& url) { return url.scheme == kScheme && url.host == kHost; }

std::string_view missingIndexPage() { return kMissingIndexPage; }

PageServer::PageServer(const PageTree& tree, std::string servedRoot, ContentTypes& types, const Log& log,
                       std::string transportScript, std::string namespaceScript)
    : tree_(tree),
      root_(std::move(servedRoot)),
      types_(types),
      log_(log),
      transport_(std::move(transportScript)),
      namespace_(std::move(namespaceScript)) {}

namespace {

// Writes the status, then the headers in order, then the body only when it is not empty.
void copyInto(AnswerRecorder& out, Answer a) {
    out.writeStatus(a.status);
    for (auto& [n, v] : a.headers.fields()) out.header(n, v);
    if (!a.body.empty()) out.write(a.body);
}

// Builds a 200, 206 or 416 answer from the Range header. For example, "bytes=0-99" on 1000 bytes
// gives 206 with "bytes 0-99/1000" and a 100-byte body.
Answer wholeFile(std::string_view type, std::string_view data, const Headers& headers) {
    Answer a;
    RangeRequest range;
    // Without validators an If-Range can never match, so it always means the whole content.
    if (auto r = headers.get("Range"); r && !headers.has("If-Range")) range = parseRange(*r, data.size());
    // The full length, used as the total after the slash in every Content-Range.
    std::string size = std::to_string(data.size());
    switch (range.kind) {
    case RangeRequest::Kind::Ignored:
        a.status = 200;
        a.headers.add("Content-Type", std::string(type));
        a.headers.add("Content-Length", size);
        a.headers.add("Accept-Ranges", "bytes");
        a.body = std::string(data);
        break;
    case RangeRequest::Kind::Unsatisfiable:
        a.status = 416;
        a.headers.add("Content-Range", "bytes */" + size);
        a.headers.add("Accept-Ranges", "bytes");
        break;
    case RangeRequest::Kind::Satisfiable:
        a.status = 206;
        a.headers.add("Accept-Ranges", "bytes");
        if (range.ranges.size() == 1) {
            auto [first, last] = range.ranges.front();
            a.headers.add("Content-Type", std::string(type));
            a.headers.add("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size);
            // Range ends are inclusive, so a range from 0 to 99 takes 100 bytes.
            a.body = std::string(data.substr(first, last - first + 1));
        } else {
            std::string b = boundary();
            a.headers.add("Content-Type", "multipart/byteranges; boundary=" + b);
            for (auto [first, last] : range.ranges) {
                a.body += "--" + b + "\r\nContent-Type: " + std::string(type) + "\r\nContent-Range: bytes " +
                          std::to_string(first) + "-" + std::to_string(last) + "/" + size + "\r\n\r\n";
                a.body.append(data.substr(first, last - first + 1));
                a.body += "\r\n";
            }
            // The closing delimiter has two dashes after the boundary, so the reader knows no part
            // follows.
            a.body += "--" + b + "--\r\n";
        }
        // Counts the bytes actually built, including the multipart framing when there are several
        // ranges.
        a.headers.add("Content-Length", std::to_string(a.body.size()));
        break;
    }
    return a;
}

}  // namespace

void PageServer::fileAnswer(std::string_view name, std::string_view data, const Headers& headers,
                            AnswerRecorder& out) const {
    // The type comes from the name and at most the first 512 bytes; `substr` clamps when the data
    // is shorter.
    std::string type = types_.lookup(name, data.substr(0, 512));
    copyInto(out, wholeFile(type, data, headers));
}

// Removes one leading slash and cleans the path. It refuses any result that climbs above the
// served root, then answers from the tree.
void PageServer::lookup(std::string_view urlPath, const Headers& headers, AnswerRecorder& out) const {
    std::string_view p = urlPath;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    std::string rel = cleanPath(p);
    if (rel == ".." || rel.starts_with("../")) {
        copyInto(out, errorAnswer("open " + rel + ": the path leads out of the served root"));
        return;
    }
    // "." stands for the served root itself, which the join below turns into `root_`.
    if (rel == ".") rel.clear();
    // Examples: with root "dist", "a.js" becomes "dist/a.js" and the empty path becomes "dist".
    // With no root, the relative path is used as it is.
    auto join = [this](const std::string& r) { return root_.empty() ? r : (r.empty() ? root_ : root_ + "/" + r); };
    const PageTree::Entry* e = tree_.find(join(rel));
    if (!e) return copyInto(out, statusOnly(404));
    // The slash is checked on the path as requested, not on `rel`.
    bool slash = endsWith(urlPath, "/");
    if (e->folder) {
        if (!slash) return copyInto(out, errorAnswer(kDirectoryText));
        std::string index = rel.empty() ? "index.html" : rel + "/index.html";
        const PageTree::Entry* f = tree_.find(join(index));
        // An entry named index.html that is itself a folder counts as missing.
        if (!f || f->folder) return copyInto(out, statusOnly(404));
        return fileAnswer(index, f->data, headers, out);
    }
    if (slash) return copyInto(out, errorAnswer(kFileText));
    fileAnswer(rel, e->data, headers, out);
}

// Runs `lookup` into a recorder of its own, so the answer can be looked at before anything is
// sent. An HTML page gets the bridge scripts, and a 404 becomes the built-in missing-index page.
// Every other answer is passed on unchanged.
void PageServer::indexAnswer(std::string_view urlPath, const Headers& headers, AnswerRecorder& out) const {
    AnswerRecorder aside;
    lookup(urlPath, headers, aside);
    Answer found = std::move(aside).finish(log_);
    auto type = found.headers.get("Content-Type");
    // Only a whole 200 HTML answer is rewritten; a 206 partial answer of the page passes through
    // unchanged.
    if (found.status == 200 && type && type->find("text/html") != std::string::npos) {
        auto html = insertHeadScripts(found.body, {std::string(kTransportScriptPath), std::string(kNamespaceScriptPath)});
        // If the scripts cannot be inserted, the answer is a bare 500 rather than the page without
        // the bridge.
        if (!html) return copyInto(out, statusOnly(500));
        out.writeStatus(200);
        out.header("Content-Type", *type);
        out.header("Content-Length", std::to_string(html->size()));
        out.header("Accept-Ranges", "bytes");
        // The page's own policy, from its meta element, applies from the first byte on; as a
        // header it may also say that no document may frame the page.
        if (std::string policies = headContentPolicies(found.body); !policies.empty())
            out.header("Content-Security-Policy", policies + ", frame-ancestors 'none'");
        out.write(*html);
        return;
    }
    // A missing index is answered with status 200 and the built-in page, so the window shows
    // something instead of an error.
    if (found.status == 404) {
        std::string_view page = missingIndexPage();
        out.writeStatus(200);
        // The type is looked up as if the page were an index.html file.
        out.header("Content-Type", types_.lookup("index.html", page.substr(0, 512)));
        out.header("Content-Length", std::to_string(page.size()));
        out.write(page);
        return;
    }
    copyInto(out, std::move(found));
}

// Decides in a fixed order: an unreadable address gets 500, a websocket upgrade gets 501 and any
// method but GET gets 405. Next come the two script paths, then paths ending in "/" or
// "/index.html", and then plain files. Each branch writes into the recorder, which is finished
// once at the end.
Answer PageServer::serve(const LocalRequest& request) const {
    AnswerRecorder out;
    auto url = parseUrl(request.url);
    // The path is percent-decoded before every comparison below, so an encoded form of a script
    // path matches too.
    std::string path = url ? percentDecode(url->path) : std::string();
    // An empty path becomes "/", so the root goes to `indexAnswer`.
    if (path.empty()) path = "/";
    auto upgrade = request.headers.get("Upgrade");
    if (!url) {
        copyInto(out, errorAnswer("the request's address cannot be read: " + request.url));
    } else if (upgrade && equalsIgnoringCase(*upgrade, "websocket")) {
        out.writeStatus(501);
    } else if (request.method != "GET") {
        out.writeStatus(405);
    } else if (path == kTransportScriptPath || path == kNamespaceScriptPath) {
        const std::string& script = path == kTransportScriptPath ? transport_ : namespace_;
        out.writeStatus(200);
        out.header("Content-Type", "text/javascript; charset=utf-8");
        out.header("Content-Length", std::to_string(script.size()));
        out.write(script);
    } else if (endsWith(path, "/") || endsWith(path, "/index.html")) {
        indexAnswer(path, request.headers, out);
    } else {
        lookup(path, request.headers, out);
    }
    Answer a = std::move(out).finish(log_);
    // Only 500 answers are logged, with the method, the path and the body's message.
    if (a.status == 500) {
        std::string_view why(a.body);
        if (!why.empty() && why.back() == '\n') why.remove_suffix(1);
        log_.writef(Level::Error, "%s %s: status 500 %s", request.method, path, why);
    }
    return a;
}

}  // namespace marlin::core
