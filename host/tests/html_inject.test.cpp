/*
 * Checks insertHeadScripts and headContentPolicies by parsing their input and output with the
 * Gumbo HTML5 parser. headStart reads the first two children of head to see the inserted script
 * elements. treeOf prints a whole document as lines, so the output's tree, minus its first two
 * head children, can be compared with the input's tree. A second test pins exact bytes, with the
 * scripts spliced in at one place and the rest of the input unchanged. The last test reads
 * policies from meta elements in head.
 */
#include <gtest/gtest.h>
#include <gumbo.h>

#include "core/html_inject.hpp"

using namespace marlin::core;

namespace {

// The order matters: headStart expects transport first, then namespace.
const std::vector<std::string> kScripts{"/__marlin/bridge/transport.js", "/__marlin/bridge/namespace.js"};

// Known tags use Gumbo's normalized name. Unknown ones, such as my-element, take the name from the
// original tag text, which gumbo_tag_from_original_text narrows to the bare name; it is then
// lowercased, so the same element prints alike whatever its case in the source.
std::string nameOf(const GumboNode* n) {
    const GumboElement& e = n->v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece p = e.original_tag;
    gumbo_tag_from_original_text(&p);
    std::string s(p.data, p.length);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The document tree as lines; adjacent text merges as it does in a DOM. skipHead drops the first
// children of head.
void dump(const GumboNode* n, int depth, std::vector<std::string>& out, std::size_t skipHead) {
    // Two spaces of indent per level of depth.
    std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    switch (n->type) {
    case GUMBO_NODE_DOCUMENT: {
        const auto& d = n->v.document;
        // The quirks mode is part of the line, so any change that moves the document into or out
        // of quirks mode shows up as a difference.
        out.push_back("#doctype " + std::to_string(d.has_doctype) + " " + d.name + "|" + d.public_identifier + "|" +
                      d.system_identifier + " quirks " + std::to_string(d.doc_type_quirks_mode));
        for (unsigned i = 0; i < d.children.length; ++i)
            dump(static_cast<const GumboNode*>(d.children.data[i]), depth + 1, out, skipHead);
        return;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
        const auto& e = n->v.element;
        // Element and attribute namespaces are printed as numbers, so SVG and MathML content, and
        // xlink attributes, must come out in the same namespaces.
        std::string line = pad + "<" + std::to_string(e.tag_namespace) + ":" + nameOf(n);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            line += " " + std::to_string(a->attr_namespace) + ":" + a->name + "=" + a->value;
        }
        out.push_back(line);
        bool isHead = e.tag == GUMBO_TAG_HEAD;
        std::string text;
        // skipHead applies only to head's children; every other element keeps all of its children.
        // For the output, 2 drops the two inserted scripts.
        for (unsigned i = isHead ? static_cast<unsigned>(skipHead) : 0; i < e.children.length; ++i) {
            const auto* c = static_cast<const GumboNode*>(e.children.data[i]);
            // Text, whitespace and CDATA children are joined and flushed before the next non-text
            // child. Text that the parser splits differently after the insertion therefore still
            // compares equal.
            if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA) {
                text += c->v.text.text;
                continue;
            }
            if (!text.empty()) out.push_back(pad + "  #text " + text);
            text.clear();
            dump(c, depth + 1, out, skipHead);
        }
        if (!text.empty()) out.push_back(pad + "  #text " + text);
        return;
    }
    case GUMBO_NODE_COMMENT: out.push_back(pad + "#comment " + n->v.text.text); return;
    // Any other node kind prints as text.
    default: out.push_back(pad + "#text " + n->v.text.text); return;
    }
}

std::vector<std::string> treeOf(const std::string& html, std::size_t skipHead) {
    // The text is copied into out before gumbo_destroy_output frees the parse tree.
    GumboOutput* o = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::vector<std::string> out;
    dump(o->document, 0, out, skipHead);
    gumbo_destroy_output(&kGumboDefaultOptions, o);
    return out;
}

std::vector<std::string> headStart(const std::string& html) {
    GumboOutput* o = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::vector<std::string> srcs;
    const GumboNode* head = nullptr;
    // Looks only at direct children of the html root element.
    for (unsigned i = 0; i < o->root->v.element.children.length; ++i) {
        auto* c = static_cast<const GumboNode*>(o->root->v.element.children.data[i]);
        if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_HEAD) head = c;
    }
    // Looks at most at the first two children. Each gives its attributes as name=value; plus its
    // child count, or "not a script".
    for (unsigned i = 0; head && i < head->v.element.children.length && i < 2; ++i) {
        auto* c = static_cast<const GumboNode*>(head->v.element.children.data[i]);
        if (c->type != GUMBO_NODE_ELEMENT || c->v.element.tag != GUMBO_TAG_SCRIPT) {
            srcs.push_back("not a script");
            continue;
        }
        std::string attrs;
        for (unsigned k = 0; k < c->v.element.attributes.length; ++k) {
            auto* a = static_cast<const GumboAttribute*>(c->v.element.attributes.data[k]);
            attrs += std::string(a->name) + "=" + a->value + ";";
        }
        srcs.push_back(attrs + "children=" + std::to_string(c->v.element.children.length));
    }
    gumbo_destroy_output(&kGumboDefaultOptions, o);
    return srcs;
}

}  // namespace

TEST(HeadScripts, InsertedFirstAndTheTreeIsKept) {
    const std::pair<const char*, std::string> documents[] = {
        {"the page's shape",
         "<!DOCTYPE html>\n<html lang=\"zh\">\n<head>\n<meta charset=\"UTF-8\">\n<title>marlin</title>\n"
         "<link rel=\"stylesheet\" href=\"public/css/bootstrap.min.css\">\n<style>body > p { color: red; }</style>\n"
         "<script>window.MathJax = { tex: { inlineMath: [['$', '$']] } }; if (1 < 2 && 3 > 2) {}</script>\n"
         "</head>\n<body>\n<div id=\"messages-box\" class=\"a&amp;b\">你好 &lt;b&gt; &nbsp;x</div>\n"
         "<textarea id=\"autoresizingTextarea\">\nkept line</textarea>\n<pre>\n\ncode</pre>\n"
         "<button data-x='say \"hi\"'>send</button>\n<script src=\"public/js/xf.js\"></script>\n</body>\n</html>\n"},
        {"no head, no doctype (quirks)", "<title>t</title><p>one<p>two"},
        {"comments around the document",
         "<!-- before --><!DOCTYPE html><html><head></head><body>x</body></html><!-- after -->\n"},
        {"legacy doctype",
         "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\"><p>x"},
        {"svg and mathml", "<!DOCTYPE html><body><svg viewBox=\"0 0 16 16\" xmlns=\"http://www.w3.org/2000/svg\" "
                           "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><use xlink:href=\"#i\"/><foreignObject><p>in</p>"
                           "</foreignObject><path d=\"M0 0\"/></svg><math><mi>x</mi></math></body>"},
        {"tables, templates and custom elements",
         "<!DOCTYPE html><table><tr><td>1</td></tr></table><template><li>a</li></template>"
         "<my-element some-attr=\"v\">c</my-element><noscript>no</noscript><iframe>raw &amp; </iframe>"},
        {"text after the body", "<!DOCTYPE html><html><head></head><body><p>x</p></body>\n\n</html>\n"},
        {"head content before head", "<meta charset=utf-8><script>var a = '</scr' + 'ipt>';</script>"},
    };
    for (const auto& [name, html] : documents) {
        auto out = insertHeadScripts(html, kScripts);
        ASSERT_TRUE(out) << name;
        // Each inserted element must be a script with only a src attribute and no children.
        EXPECT_EQ(headStart(*out), (std::vector<std::string>{"src=/__marlin/bridge/transport.js;children=0",
                                                             "src=/__marlin/bridge/namespace.js;children=0"}))
            << name;
        // Comparing the output, minus its first two head children, with the input shows that
        // nothing else changed: doctype, quirks mode, text, comments and foreign elements all
        // match.
        EXPECT_EQ(treeOf(*out, 2), treeOf(html, 0)) << name << "\n" << *out;
    }
}

TEST(HeadScripts, SplicedIntoTheStoredBytes) {
    const std::string t = "<script src=\"/__marlin/bridge/transport.js\"></script>";
    const std::string n = "<script src=\"/__marlin/bridge/namespace.js\"></script>";
    const std::string s = t + n;
    struct Case {
        const char* name;
        std::string before, after;  // the scripts go between the two; output is exactly before+s+after
    };
    const Case cases[] = {
        {"explicit head", "<!DOCTYPE html>\n<html lang=\"zh\">\n<head>", "\n<meta charset=\"UTF-8\">\n</head>\n"},
        {"byte-order mark before the doctype", "\xEF\xBB\xBF<!DOCTYPE html><html><head>", "<title>x</title>"},
        {"comments and an xml declaration before the doctype",
         "<?xml version=\"1.0\"?><!-- a --><!DOCTYPE html><!-- b --><html><head>", "<title>x</title>"},
        {"no head: in front of the first head content", "<!DOCTYPE html><html>", "<title>t</title><p>x"},
        {"no html, no head", "", "<title>t</title>"},
        {"body content first", "<!DOCTYPE html>\n", "<p>one<p>two"},
        {"whitespace before text is not content", "<!DOCTYPE html>\n  \n", "text"},
        {"noscript in head keeps its markup", "<!DOCTYPE html><head>",
         "<noscript><div>no &amp; script</div></noscript><title>t</title></head>"},
        {"plaintext", "<!DOCTYPE html><head>", "</head><plaintext>a</plaintext> &lt;b>"},
        {"head with attributes, upper case", "<!DOCTYPE HTML><HTML><HEAD PROFILE=\"x\" data-a='1>2'>", "<TITLE>u</TITLE>"},
        {"CRLF line ends", "<!DOCTYPE html>\r\n<html>\r\n<head>", "\r\n<title>c</title>\r\n</head>\r\n"},
        {"a second head is ignored by the parser", "<head>", "<title>a</title></head><head><meta></head>"},
        {"self-closing head", "<head/>", "<title>a</title>"},
    };
    // The whole input is before plus after, and the output must be exactly before, both scripts,
    // then after.
    for (const auto& c : cases) {
        auto out = insertHeadScripts(c.before + c.after, kScripts);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(*out, c.before + s + c.after) << c.name;
    }
    // Nothing to insert: the bytes as they are; a source with a quote stays inside its attribute.
    EXPECT_EQ(insertHeadScripts("<p>x", {}), "<p>x");
    // The source is escaped as an attribute value, with the quote becoming &quot; and the
    // ampersand &amp;.
    EXPECT_EQ(insertHeadScripts("<head>", {"/a\"b&c"}), "<head><script src=\"/a&quot;b&amp;c\"></script>");
    // UTF-16 cannot take UTF-8 bytes.
    EXPECT_FALSE(insertHeadScripts(std::string("\xFF\xFE<\0h\0", 6), kScripts));
}

TEST(HeadContentPolicies, ReadFromTheHeadsMetaElements) {
    struct Case {
        std::string html, policies;
    };
    const std::vector<Case> cases{
        {"<head><meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'self'\"></head>", "script-src 'self'"},
        // Names compare without case; references are decoded; line breaks cannot reach a header
        // (the parser reads CR LF as one line feed, as HTML has it; a lone CR is one as well).
        {"<head><META HTTP-EQUIV=content-security-policy CONTENT=\"a &amp; b\r\nc\rd\">", "a & b c d"},
        {"<meta http-equiv=\"Content-Security-Policy\" content=\"one\"><meta http-equiv=\"Content-Security-Policy\" "
         "content=\"two\">",
         "one, two"},
        // Other meta elements, a policy in the body and a meta without content name none.
        {"<head><meta charset=\"UTF-8\"><meta name=\"Content-Security-Policy\" content=\"x\">"
         "<meta http-equiv=\"Content-Security-Policy\"></head><body><meta http-equiv=\"Content-Security-Policy\" "
         "content=\"late\">",
         ""},
        {"<p>no head at all", ""},
    };
    // Several policies are joined with ", " in document order. A meta using name instead of
    // http-equiv, one without content, or one outside head adds nothing.
    for (const auto& c : cases) EXPECT_EQ(headContentPolicies(c.html), c.policies) << c.html;
}
