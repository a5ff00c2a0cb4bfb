#include "core/html_inject.hpp"

#include <gumbo.h>

#include <memory>

namespace marlin::core {

namespace {

struct OutputDeleter {
    void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

bool isHtml(const GumboNode* n, GumboTag tag) {
    return (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) &&
           n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML && n->v.element.tag == tag;
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string tagName(const GumboElement& el) {
    if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
        GumboStringPiece piece = el.original_tag;
        gumbo_tag_from_original_text(&piece);
        if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
    }
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    return lower(std::string(piece.data, piece.length));
}

std::string attrName(const GumboAttribute& a) {
    switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return std::string("xlink:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XML: return std::string("xml:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
        return std::string_view(a.name) == "xmlns" ? std::string("xmlns") : std::string("xmlns:") + a.name;
    default: return a.name;
    }
}

void escape(std::string& out, std::string_view s, bool attribute) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
            out += "&nbsp;";
            ++i;
        } else if (attribute && c == '"') {
            out += "&quot;";
        } else if (!attribute && c == '<') {
            out += "&lt;";
        } else if (!attribute && c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
}

bool isVoid(const GumboNode* n) {
    static constexpr GumboTag kVoid[] = {GUMBO_TAG_AREA,  GUMBO_TAG_BASE,  GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
                                         GUMBO_TAG_BR,    GUMBO_TAG_COL,   GUMBO_TAG_EMBED,    GUMBO_TAG_FRAME,
                                         GUMBO_TAG_HR,    GUMBO_TAG_IMG,   GUMBO_TAG_INPUT,    GUMBO_TAG_KEYGEN,
                                         GUMBO_TAG_LINK,  GUMBO_TAG_META,  GUMBO_TAG_PARAM,    GUMBO_TAG_SOURCE,
                                         GUMBO_TAG_TRACK, GUMBO_TAG_WBR};
    for (auto t : kVoid)
        if (isHtml(n, t)) return true;
    return false;
}

bool isRawTextParent(const GumboNode* n) {
    static constexpr GumboTag kRaw[] = {GUMBO_TAG_STYLE,   GUMBO_TAG_SCRIPT,   GUMBO_TAG_XMP,       GUMBO_TAG_IFRAME,
                                        GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_NOSCRIPT};
    if (!n) return false;
    for (auto t : kRaw)
        if (isHtml(n, t)) return true;
    return false;
}

struct Writer {
    std::string out;
    const GumboNode* head = nullptr;
    const std::vector<std::string>* scripts = nullptr;

    void children(const GumboVector& v) {
        for (unsigned i = 0; i < v.length; ++i) node(static_cast<const GumboNode*>(v.data[i]));
    }

    void node(const GumboNode* n) {
        switch (n->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: element(n); break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            if (isRawTextParent(n->parent))
                out += n->v.text.text;
            else
                escape(out, n->v.text.text, false);
            break;
        case GUMBO_NODE_COMMENT:
            out += "<!--";
            out += n->v.text.text;
            out += "-->";
            break;
        default: break;
        }
    }

    void element(const GumboNode* n) {
        const GumboElement& el = n->v.element;
        std::string name = tagName(el);
        out += '<';
        out += name;
        for (unsigned i = 0; i < el.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
            out += ' ';
            out += attrName(*a);
            out += "=\"";
            escape(out, a->value, true);
            out += '"';
        }
        out += '>';
        if (n == head) {
            for (const auto& src : *scripts) {
                out += "<script src=\"";
                escape(out, src, true);
                out += "\"></script>";
            }
        }
        if (isVoid(n)) return;
        if ((isHtml(n, GUMBO_TAG_PRE) || isHtml(n, GUMBO_TAG_TEXTAREA) || isHtml(n, GUMBO_TAG_LISTING)) &&
            el.children.length > 0) {
            // The parser drops one leading line feed in these, so a kept one needs another in front.
            const auto* first = static_cast<const GumboNode*>(el.children.data[0]);
            if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && first->v.text.text[0] == '\n')
                out += '\n';
        }
        children(el.children);
        out += "</";
        out += name;
        out += '>';
    }
};

}  // namespace

std::optional<std::string> insertHeadScripts(std::string_view html, const std::vector<std::string>& scripts) {
    std::unique_ptr<GumboOutput, OutputDeleter> parsed(
        gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
    if (!parsed || !parsed->document || !parsed->root) return std::nullopt;

    Writer w;
    w.scripts = &scripts;
    const GumboElement& root = parsed->root->v.element;
    for (unsigned i = 0; i < root.children.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(root.children.data[i]);
        if (isHtml(c, GUMBO_TAG_HEAD)) {
            w.head = c;
            break;
        }
    }
    if (!w.head) return std::nullopt;

    const GumboDocument& doc = parsed->document->v.document;
    if (doc.has_doctype) {
        w.out += "<!DOCTYPE ";
        w.out += doc.name;
        std::string_view pub = doc.public_identifier, sys = doc.system_identifier;
        if (!pub.empty()) {
            w.out += " PUBLIC \"";
            w.out += pub;
            w.out += '"';
            if (!sys.empty()) {
                w.out += " \"";
                w.out += sys;
                w.out += '"';
            }
        } else if (!sys.empty()) {
            w.out += " SYSTEM \"";
            w.out += sys;
            w.out += '"';
        }
        w.out += '>';
    }
    w.children(doc.children);
    return std::move(w.out);
}

}  // namespace marlin::core
