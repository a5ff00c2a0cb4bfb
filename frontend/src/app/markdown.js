// Reply text to markup: Markdown, with TeX kept for the typesetter and fenced
// code highlighted in blocks with their own copy icon.

var CODE_COPY_ICON = '<i class="bi bi-clipboard copy-code-button code-copy-box"></i>';

function escapeCodeText(text) {
    return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function wrapCodeBlock(codeHtml) {
    return '<div class="code-container"><pre class="hljs"><code>' + codeHtml + '</code></pre>' + CODE_COPY_ICON + '</div>';
}

// Called by the Markdown renderer for every fenced block. The result does not
// start with "<pre", so the renderer wraps it once more in its own pre/code.
function highlightCode(code, language) {
    if (language && hljs.getLanguage(language)) {
        try {
            return wrapCodeBlock(hljs.highlight(code, { language: language, ignoreIllegals: true }).value);
        } catch {
            // fall through to the plain block
        }
    }
    return wrapCodeBlock(escapeCodeText(code));
}

function formatContent(content) {
    var text = String(content)
        .split('\\u003c').join('<')
        .split('\\u003e').join('>')
        .split('\\[').join('$$')
        .split('\\]').join('$$')
        .split('\\(').join('$')
        .split('\\)').join('$');
    return markdownRenderer().render(text);
}

// One renderer for every text: rendering keeps no state between texts, and
// making one per text cost as much as the rendering itself.
var sharedMarkdownRenderer = null;

function markdownRenderer() {
    if (!sharedMarkdownRenderer) {
        sharedMarkdownRenderer = window.markdownit({ breaks: true, highlight: highlightCode });
        sharedMarkdownRenderer.use(window.markdownitMathjax());
    }
    return sharedMarkdownRenderer;
}
