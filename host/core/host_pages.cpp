/*
 * Builds the host's own error document for when the page's process has ended. The result is one
 * fixed HTML string, and its only variable part is the reload link, which is taken from
 * kOriginRoot.
 */
#include "core/host_pages.hpp"

#include "core/serving.hpp"

namespace marlin::core {

// kOriginRoot is joined outside the literal and is not escaped, so it lands inside the href
// attribute exactly as it is. A double quote in its value would end the attribute.
std::string crashPage() {
    // No script: the link works even where scripts do not run.
    return std::string("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
                       "<title>The page stopped</title>\n<style>\n"
                       "html, body { margin: 0; }\n"
                       "body { background: rgb(33, 37, 43); color: white; text-align: center; padding-top: 80px;\n"
                       "  font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, Ubuntu, sans-serif; }\n"
                       "h1 { font-size: 2rem; font-weight: normal; }\n"
                       "a { display: inline-block; margin-top: 20px; padding: 8px 24px; border-radius: 6px;\n"
                       "  background: white; color: rgb(33, 37, 43); text-decoration: none; }\n"
                       "</style>\n</head>\n<body>\n"
                       "<h1>The page stopped unexpectedly</h1>\n"
                       "<p>Its process ended before it could finish.</p>\n"
                       "<a id=\"reload\" href=\"") +
           std::string(kOriginRoot) + "\">Reload</a>\n</body>\n</html>\n";
}

}  // namespace marlin::core
