// Reply formatting: Markdown with TeX kept for the typesetter, highlighted
// code blocks with their own copy icon, the message block, and copying.

var CODE_COPY_ICON = '<i class="bi bi-clipboard copy-code-button code-copy-box"></i>';

var USER_ICON = '<svg class="icon-sm" width="25" height="25" viewBox="0 0 24 24" fill="none" stroke="currentColor" ' +
    'stroke-width="2" stroke-linecap="round" stroke-linejoin="round" xmlns="http://www.w3.org/2000/svg">' +
    '<path d="M20 21v-2a4 4 0 0 0-4-4H8a4 4 0 0 0-4 4v2"></path><circle cx="12" cy="7" r="4"></circle></svg>';

var ASSISTANT_ICON = '<svg class="icon-sm" width="25" height="25" viewBox="0 0 41 41" fill="none" role="img" ' +
    'xmlns="http://www.w3.org/2000/svg"><text x="-9999" y="-9999">ChatGPT</text>' +
    '<path fill="currentColor" fill-rule="evenodd" d="M29.50 30.50A10.00 5.20 90 1 1 29.50 10.50A10.00 5.20 90 1 1 29.50 30.50ZM29.50 28.10A7.60 2.90 90 1 1 29.50 12.90A7.60 2.90 90 1 1 29.50 28.10ZM16.34 33.29A10.00 5.20 150 1 1 33.66 23.29A10.00 5.20 150 1 1 16.34 33.29ZM18.42 32.09A7.60 2.90 150 1 1 31.58 24.49A7.60 2.90 150 1 1 18.42 32.09ZM7.34 23.29A10.00 5.20 210 1 1 24.66 33.29A10.00 5.20 210 1 1 7.34 23.29ZM9.42 24.49A7.60 2.90 210 1 1 22.58 32.09A7.60 2.90 210 1 1 9.42 24.49ZM11.50 10.50A10.00 5.20 270 1 1 11.50 30.50A10.00 5.20 270 1 1 11.50 10.50ZM11.50 12.90A7.60 2.90 270 1 1 11.50 28.10A7.60 2.90 270 1 1 11.50 12.90ZM24.66 7.71A10.00 5.20 330 1 1 7.34 17.71A10.00 5.20 330 1 1 24.66 7.71ZM22.58 8.91A7.60 2.90 330 1 1 9.42 16.51A7.60 2.90 330 1 1 22.58 8.91ZM33.66 17.71A10.00 5.20 390 1 1 16.34 7.71A10.00 5.20 390 1 1 33.66 17.71ZM31.58 16.51A7.60 2.90 390 1 1 18.42 8.91A7.60 2.90 390 1 1 31.58 16.51ZM23.27 22.10L20.50 23.70L17.73 22.10L17.73 18.90L20.50 17.30L23.27 18.90Z"></path></svg>';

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
        } catch (error) {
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

// The typesetting step, scoped to the elements just put on screen. A pass over
// the whole document would look again at formulas already typeset: the MathML
// input finds the hidden MathML copy inside every typeset formula and nests a
// new container in it, so the page and its memory grew at every pass. Only new
// content holds untypeset formulas, so the visible result is the same. Without
// elements, the step takes every message block that holds no typeset formula.
// Before the typesetter has loaded this does nothing: its own first pass covers
// the page. Returns a promise of the step's end, or nothing. Steps are chained so that one waiting for an extension never
// overlaps the next.
function typesetMath(elements) {
    try {
        var mathJax = window.MathJax;
        if (!mathJax || typeof mathJax.typesetPromise !== 'function' || !mathJax.startup || !mathJax.startup.promise) {
            return;
        }
        var requested = elements === undefined || elements === null ? null : [].concat(elements);
        return mathJax.startup.promise = mathJax.startup.promise
            .then(function () {
                // Decided when the step runs: an earlier pass may have covered an
                // element since, and a detached one is no longer on the page.
                var targets = (requested || untypesetMessageBlocks()).filter(isUntypeset);
                if (targets.length === 0) {
                    return undefined;
                }
                return mathJax.typesetPromise(targets);
            })
            .catch(function (error) {
                console.error('Typesetting failed: ' + (error && error.message ? error.message : error));
            });
    } catch (error) {
        console.error('Typesetting failed: ' + (error && error.message ? error.message : error));
    }
}

function isUntypeset(element) {
    return element instanceof Element && element.isConnected && !element.querySelector('mjx-container');
}

function untypesetMessageBlocks() {
    var list = document.getElementById('messages');
    return list ? Array.prototype.slice.call(list.children) : [];
}

// Forgets the typesetter's records of the formulas inside `element`, before
// that content is removed or replaced; the records would otherwise keep the
// removed elements alive.
function clearTypeset(element) {
    try {
        var mathJax = window.MathJax;
        if (element && mathJax && typeof mathJax.typesetClear === 'function' && element.querySelector('mjx-container')) {
            dropQueuedLazyFormulas(mathJax.startup && mathJax.startup.document, element);
            mathJax.typesetClear([element]);
        }
    } catch (error) {
        console.error('Typesetting failed: ' + (error && error.message ? error.message : error));
    }
}

// Formulas that came into view wait in a queue until the page is idle. The
// typesetter's turn fails on a queued formula whose record is gone, and from
// then on it typesets no formula that scrolls into view; so the formulas of
// content about to be cleared leave the queue first.
function dropQueuedLazyFormulas(doc, element) {
    var queued = doc && doc.lazySet;
    if (!(queued instanceof Set) || queued.size === 0) {
        return;
    }
    Array.prototype.forEach.call(element.querySelectorAll('mjx-lazy'), function (marker) {
        queued.delete(marker.getAttribute('data-mjx-lazy'));
    });
}

// Formulas off screen are typeset when they scroll into view. Copying (and
// reading aloud) takes the rendered text, so what is still pending inside
// `element` is typeset first; the promise resolves once it is.
function typesetPendingWithin(element) {
    try {
        var mathJax = window.MathJax;
        var doc = mathJax && mathJax.startup && mathJax.startup.document;
        var markers = element ? element.querySelectorAll('mjx-lazy') : [];
        if (!doc || markers.length === 0) {
            return Promise.resolve();
        }
        if (typeof doc.lazyObserve === 'function' && typeof doc.lazyHandleSet === 'function') {
            doc.lazyObserve(Array.prototype.map.call(markers, function (marker) {
                return { target: marker, isIntersecting: true };
            }));
            doc.lazyHandleSet();
            return Promise.resolve(doc.lazyPromise).catch(function () {});
        }
        return Promise.resolve(doc.lazyTypesetAll()).catch(function () {});
    } catch (error) {
        return Promise.resolve();
    }
}

// The positions [start, end) of the formulas (and escaped dollars) that the
// typesetter's TeX input finds in `text`, in order; null before it has loaded.
function findFormulas(text) {
    try {
        var jax = texInput(window.MathJax && MathJax.startup && MathJax.startup.document);
        if (!jax) {
            return null;
        }
        return jax.findTeX.findMath([text]).map(function (item) {
            return [item.start.n, item.end.n];
        });
    } catch (error) {
        return null;
    }
}

// The typesetter's TeX input, or null before it has loaded.
function texInput(doc) {
    var found = doc && doc.inputJax ? doc.inputJax.filter(function (input) {
        return input.name === 'TeX' && input.findTeX;
    }) : [];
    return found[0] || null;
}

// What the typesetter measures around a formula: the surrounding font.
function fontKey(element) {
    var style = getComputedStyle(element);
    return [style.fontFamily, style.fontSize, style.fontWeight, style.fontStyle, style.fontStretch].join('|');
}

// A streamed reply's formulas are typeset already when its final rendering
// replaces it; typesetting them all again made the reply settle long after its
// last piece. So each inline formula of `target` (on the page) that one of
// `sources` holds typeset, from the same TeX and in the same font, takes that
// typeset formula, with the typesetter's record of it: the typesetter gives
// the same output for the same input and measures. The formulas are found
// with the typesetter's own search, so exactly those it would typeset are
// taken. A block of `target` that holds anything else to typeset (another
// formula, an escaped dollar, MathML) is typeset first, and the formulas it
// takes go in once that is done: a block holding typeset output is never
// typeset again. Only blocks from `firstBlock` on take formulas: moving one
// costs as much layout as a new one, and out of view a formula waiting to be
// typeset costs next to nothing. Returns a promise of the end, or null where
// nothing could be taken (the caller then typesets `target` as before).
function adoptTypesetFormulas(sources, target, sourceFont, firstBlock) {
    try {
        var doc = window.MathJax && MathJax.startup && MathJax.startup.document;
        var tex = texInput(doc);
        if (!tex || !doc.domStrings || typeof doc.findPosition !== 'function' || !target.isConnected || !sourceFont) {
            return null;
        }
        var typeset = new Map();
        Array.from(doc.math).forEach(function (item) {
            var root = item.typesetRoot;
            if (item.display === false && item.inputJax === tex && root && root.localName === 'mjx-container' &&
                    sources.some(function (source) { return source.contains(root); })) {
                if (!typeset.has(item.math)) {
                    typeset.set(item.math, []);
                }
                typeset.get(item.math).push(root);
            }
        });
        if (typeset.size === 0) {
            return null;
        }
        var topBlock = function (node) {
            while (node.parentNode !== target) {
                node = node.parentNode;
            }
            return node;
        };
        var toTypeset = new Set();
        Array.prototype.forEach.call(target.querySelectorAll('math'), function (math) {
            toTypeset.add(topBlock(math));
        });
        var fonts = new Map();
        var sameFont = function (element) {
            if (!fonts.has(element)) {
                fonts.set(element, fontKey(element) === sourceFont);
            }
            return fonts.get(element);
        };
        var inReach = function (node) {
            var block = topBlock(node);
            return block === firstBlock || Boolean(firstBlock.compareDocumentPosition(block) & Node.DOCUMENT_POSITION_FOLLOWING);
        };
        var found = doc.domStrings.find(target);
        var replacements = [];
        tex.findMath(found[0]).forEach(function (item) {
            var start = doc.findPosition(item.n, item.start.n, item.open, found[1]);
            var end = doc.findPosition(item.n, item.end.n, item.close, found[1]);
            if (!start.node) {
                return;
            }
            var list = typeset.get(item.math);
            if (item.display === false && list && list.length && start.node === end.node && inReach(start.node) &&
                    sameFont(start.node.parentNode)) {
                replacements.push({ node: start.node, start: start.n, end: end.n, container: list.shift() });
            } else {
                toTypeset.add(topBlock(start.node));
            }
        });
        var loose = Array.from(toTypeset).some(function (block) { return !(block instanceof Element); });
        if (replacements.length === 0 || loose) {
            return null;
        }
        var later = [];
        // From the end, so that earlier offsets in the same text node still hold.
        replacements.reverse().forEach(function (replacement) {
            var node = replacement.node;
            node.splitText(replacement.end);
            var formula = node.splitText(replacement.start);
            if (toTypeset.has(topBlock(node))) {
                var holder = document.createElement('span');
                formula.replaceWith(holder);
                // Out of the streamed view at once, whose records are cleared next.
                replacement.container.remove();
                later.push([holder, replacement.container]);
            } else {
                formula.replaceWith(replacement.container);
            }
        });
        var blocks = Array.from(toTypeset);
        var putInPlace = function () {
            later.forEach(function (pair) {
                pair[0].replaceWith(pair[1]);
            });
        };
        if (blocks.length === 0) {
            return Promise.resolve();
        }
        var step = typesetMath(blocks);
        if (!step) {
            putInPlace();
            return Promise.resolve();
        }
        return step.then(putInPlace);
    } catch (error) {
        console.error('Typesetting failed: ' + (error && error.message ? error.message : error));
        return null;
    }
}

// --- message blocks ---------------------------------------------------------

function createMessageHeader(role) {
    var header = document.createElement('div');
    header.setAttribute('style', 'margin-bottom: 10px');
    header.innerHTML = (role === 'user' ? USER_ICON : ASSISTANT_ICON) + '\u00a0' +
        '<span style="font-size: 1.2rem; font-weight:500"></span>';
    header.querySelector('span').textContent = role === 'user' ? 'you:' : 'ChatGPT:';
    return header;
}

// A content block holding trusted HTML (formatted text, or markup whose
// purpose is to be shown as markup).
function createContentBlock(html) {
    var block = document.createElement('div');
    block.setAttribute('style', 'padding:0 30px');
    block.innerHTML = html;
    return block;
}

// A content block holding one paragraph of plain text.
function createTextContentBlock(text) {
    var block = createContentBlock('');
    var paragraph = document.createElement('p');
    paragraph.textContent = text;
    block.appendChild(paragraph);
    return block;
}

function createMessageImage(source, style) {
    var image = document.createElement('img');
    image.className = 'img-fluid';
    image.src = source;
    if (style) {
        image.setAttribute('style', style);
    }
    return image;
}

function createButtonRow() {
    var row = document.createElement('div');
    row.className = 'btn-box';
    row.setAttribute('style', 'padding:0 30px');
    row.innerHTML = '<i class="bi bi-clipboard copy-button"></i>' +
        '<i class="bi bi-volume-down read-button" style="margin-left: 10px"></i>';
    return row;
}

// role: 'user', 'assistant', or null for a block without header and button row.
// parts: content blocks and images, in display order.
function createMessageBlock(role, parts) {
    var block = document.createElement('div');
    block.className = 'message';
    if (role) {
        block.appendChild(createMessageHeader(role));
    }
    parts.forEach(function (part) {
        block.appendChild(part);
    });
    if (role) {
        block.appendChild(createButtonRow());
    }
    return block;
}

// --- copying ------------------------------------------------------------------

function showCopied(icon) {
    icon.classList.remove('bi-clipboard');
    icon.classList.add('bi-clipboard-check');
    setTimeout(function () {
        icon.classList.remove('bi-clipboard-check');
        icon.classList.add('bi-clipboard');
    }, 1000);
}

function copyToClipboard(text) {
    if (navigator.clipboard) {
        navigator.clipboard.writeText(text).then(function () {
            console.log('Async: Copying to clipboard was successful!');
        }, function (error) {
            console.error('Async: Could not copy text: ' + error);
        });
        return;
    }
    var area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.focus();
    area.select();
    try {
        var copied = document.execCommand('copy');
        console.log('Fallback: Copying text command was ' + (copied ? 'successful' : 'unsuccessful'));
    } catch (error) {
        console.error('Fallback: Oops, unable to copy', error);
    }
    document.body.removeChild(area);
}

document.addEventListener('click', function (event) {
    var icon = event.target;
    if (!(icon instanceof Element)) {
        return;
    }
    if (icon.classList.contains('copy-button')) {
        showCopied(icon);
        var block = icon.closest('.message');
        // The header holds no div, so the block's second div is its first content block.
        var content = block ? block.querySelectorAll('div')[1] : null;
        if (content && content.querySelector('mjx-lazy')) {
            typesetPendingWithin(content).then(function () {
                copyToClipboard(content.innerText);
            });
        } else {
            copyToClipboard(content ? content.innerText : '');
        }
    } else if (icon.classList.contains('copy-code-button')) {
        showCopied(icon);
        var container = icon.closest('.code-container');
        var pre = container ? container.querySelector('pre') : null;
        var code = pre ? pre.querySelector('code') : null;
        copyToClipboard(code ? code.innerText : '');
    }
});

// --- markup from the chat service -----------------------------------------------

// A drawing model's reply and other service markup are shown as markup: keep
// images and formatting, drop anything that could run or frame other content.
// No id or name either: the page finds its own fields by id (#imgBase,
// #audio-output), and the message list comes before them.
var SERVICE_MARKUP_POLICY = {
    FORBID_TAGS: ['style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'form', 'input', 'button', 'textarea', 'select', 'base', 'meta', 'link'],
    FORBID_ATTR: ['srcdoc', 'formaction', 'id', 'name'],
};

function sanitizeServiceMarkup(html) {
    return DOMPurify.sanitize(String(html), SERVICE_MARKUP_POLICY);
}

// --- links in content ------------------------------------------------------------

// A link in message content or in the notice opens in the desktop's browser
// (the host sends a link with a target there), never in the window, which has
// no address bar and no way back. In-page "#" links stay as they are. Watched
// rather than set where content is made: the typesetter makes the links of a
// formula whenever it comes into view.
function openLinksOutside(root) {
    var links = Array.prototype.slice.call(root.querySelectorAll('a, area'));
    if (root.matches('a, area')) {
        links.push(root);
    }
    links.forEach(function (link) {
        var href = link.getAttribute('href');
        if (href === null || href.replace(/^[\u0000-\u0020]+/, '').charAt(0) === '#') {
            return;
        }
        link.setAttribute('target', '_blank');
        link.setAttribute('rel', 'noopener noreferrer');
    });
}

var contentLinkWatcher = new MutationObserver(function (records) {
    records.forEach(function (record) {
        Array.prototype.forEach.call(record.addedNodes, function (node) {
            if (node instanceof Element) {
                openLinksOutside(node);
            }
        });
    });
});
['messages', 'modal-value'].forEach(function (id) {
    var element = document.getElementById(id);
    if (element) {
        contentLinkWatcher.observe(element, { childList: true, subtree: true });
    }
});
