#include "core/html_inject.hpp"

#include <gumbo.h>

#include <memory>

#include "core/text.hpp"

namespace marlin::core {

namespace {

struct OutputDeleter {
    void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void appendAttribute(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
}

using ParsedHtml = std::unique_ptr<GumboOutput, OutputDeleter>;

ParsedHtml parse(std::string_view text) {
    return ParsedHtml(gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size()));
}

const GumboNode* findHead(const ParsedHtml& parsed) {
    if (!parsed || !parsed->root) return nullptr;
    const GumboElement& root = parsed->root->v.element;
    for (unsigned i = 0; i < root.children.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(root.children.data[i]);
        if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_HEAD) return c;
    }
    return nullptr;
}

// Where the head's first child goes, as a byte offset into text: right after an explicit head
// start tag, or, for a head the parser makes up, in front of the token that made it do so. A script
// start tag placed there opens the same head in any conforming parser, and the token that followed
// is read exactly as before.
std::optional<std::size_t> headContentOffset(std::string_view text) {
    auto parsed = parse(text);
    const GumboNode* c = findHead(parsed);
    if (!c) return std::nullopt;
    const GumboElement& head = c->v.element;
    std::size_t at = head.start_pos.offset;
    bool explicitTag = !(c->parse_flags & GUMBO_INSERTION_IMPLIED) && head.original_tag.length > 0;
    if (explicitTag) at = static_cast<std::size_t>(head.original_tag.data - text.data()) + head.original_tag.length;
    if (at > text.size()) return std::nullopt;
    return at;
}

}  // namespace

std::optional<std::string> insertHeadScripts(std::string_view html, const std::vector<std::string>& scripts) {
    // UTF-16 text cannot take these bytes; the page's own documents are UTF-8.
    if (startsWith(html, "\xFE\xFF") || startsWith(html, "\xFF\xFE")) return std::nullopt;
    // The web view drops a byte-order mark before it parses; the parser here would read it as text.
    std::size_t skip = startsWith(html, kUtf8Bom) ? kUtf8Bom.size() : 0;
    auto offset = headContentOffset(html.substr(skip));
    if (!offset) return std::nullopt;
    std::size_t at = skip + *offset;

    std::string tags;
    for (const auto& src : scripts) {
        tags += "<script src=\"";
        appendAttribute(tags, src);
        tags += "\"></script>";
    }
    std::string out;
    out.reserve(html.size() + tags.size());
    out.append(html.substr(0, at));
    out += tags;
    out.append(html.substr(at));
    return out;
}

std::string headContentPolicies(std::string_view html) {
    auto parsed = parse(html);
    const GumboNode* head = findHead(parsed);
    std::string policies;
    if (!head) return policies;
    const GumboVector& children = head->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(children.data[i]);
        if (c->type != GUMBO_NODE_ELEMENT || c->v.element.tag != GUMBO_TAG_META) continue;
        const GumboAttribute* equiv = gumbo_get_attribute(&c->v.element.attributes, "http-equiv");
        const GumboAttribute* content = gumbo_get_attribute(&c->v.element.attributes, "content");
        if (!equiv || !content || !equalsIgnoringCase(equiv->value, "Content-Security-Policy")) continue;
        if (!policies.empty()) policies += ", ";
        // A header value holds no line break or other control character.
        for (const char* v = content->value; *v; ++v) policies += static_cast<unsigned char>(*v) < 0x20 ? ' ' : *v;
    }
    return policies;
}

}  // namespace marlin::core
