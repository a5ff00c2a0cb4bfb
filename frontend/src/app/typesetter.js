// The page's one wall around the typesetter (MathJax): its configuration, and
// the functions the other scripts call to typeset, clear, find and reuse
// formulas. Nothing else reaches into the typesetter, so an upgrade of it
// touches this file only.
//
// The typesetter reads this object when its own script starts, so it must be
// set before that script's tag. Only the TeX delimiters differ from the defaults;
// the typesetter's own safe mode is loaded: replies, stored replies and
// attached files are outside text, and without it \href{javascript:...},
// \class, \style and \cssId would reach the page as live links and markup.
// Formulas out of view are typeset once they come near it (the ui/lazy
// extension, built into the typesetter's file), except in the streaming reply's
// paragraph. The extension fails when no element matches that list, hence the
// head, which holds no formula.
//
// Every formula, whichever pass typesets it and whatever its input, loses each
// link whose address the browser would read as another scheme than http, https
// or mailto (see linkAddressAllowed); its content stays. The safe mode reads the
// scheme with a pattern of its own, which takes "\u0001javascript:" or
// "java<tab>script:" for a relative address; the browser drops those characters.
//
// The TeX extensions that would otherwise load on first use are loaded with the
// typesetter. Loading on first use races with the typesetter's own passes over
// formulas coming into view: a formula met by a second pass while its extension
// is still on the way is taken as needing nothing more, and that extension's
// commands stay undefined on the page for good (shown as red text).
(function () {
var onDemandTexExtensions = ['action', 'amscd', 'bbox', 'boldsymbol', 'braket', 'bussproofs', 'cancel',
    'color', 'enclose', 'extpfeil', 'html', 'mhchem', 'unicode', 'verb'];
window.MathJax = {
    startup: {
        ready: function () {
            MathJax.startup.defaultReady();
            MathJax.startup.document.inputJax.forEach(function (jax) {
                // After the safe mode's own filter, which has the default priority or less.
                jax.postFilters.add(dropForeignLinks, 100);
            });
        }
    },
    loader: {
        load: ['ui/safe'].concat(onDemandTexExtensions.map(function (name) { return '[tex]/' + name; }))
    },
    options: { lazyAlwaysTypeset: ['.message > p', 'head'] },
    tex: {
        packages: { '[+]': onDemandTexExtensions },
        inlineMath: [['$', '$'], ['\\(', '\\)']],
        displayMath: [['$$', '$$'], ['\\[', '\\]']]
    }
};

// Walks the typesetter's internal tree of one formula: the TeX input hands its
// filters the parse with the tree as its root, the MathML input the tree.
function dropForeignLinks(data) {
    var tree = data.data;
    if (tree && typeof tree.isKind !== 'function' && tree.root) {
        tree = tree.root;
    }
    var pending = [tree];
    while (pending.length) {
        var node = pending.pop();
        if (!node) {
            continue;
        }
        var attributes = node.attributes;
        var explicit = attributes && typeof attributes.getAllAttributes === 'function' ? attributes.getAllAttributes() : null;
        if (explicit) {
            Object.keys(explicit).forEach(function (name) {
                if (/(^|:)href$/i.test(name) && !linkAddressAllowed(explicit[name])) {
                    delete explicit[name];
                }
            });
        }
        if (node.childNodes) {
            pending.push.apply(pending, node.childNodes);
        }
    }
}
})();

// Whether a link address may stay in page content: an in-page "#" link, or one
// whose scheme, as the browser reads it against this page, is http, https or
// mailto. The URL parser drops leading control characters and spaces and every
// tab and line break, so it is asked, not a pattern.
function linkAddressAllowed(value) {
    if (isInPageAddress(value)) {
        return true;
    }
    try {
        return ['http:', 'https:', 'mailto:'].indexOf(new URL(String(value), document.baseURI).protocol) >= 0;
    } catch {
        return false;
    }
}

// Whether a link address is an in-page "#" one as the URL parser reads it:
// after the leading control characters and spaces, which it drops.
function isInPageAddress(value) {
    // eslint-disable-next-line no-control-regex -- the very characters the URL parser drops
    return String(value).replace(/^[\u0000-\u0020]+/, '').charAt(0) === '#';
}

// --- typesetting the page's content ------------------------------------------

// A failed step leaves its content as text; the page goes on.
function reportTypesetFailure(error) {
    console.error('Typesetting failed: ' + (error && error.message ? error.message : error));
}

// Whether `node` is one typeset formula (its container on the page).
function isTypesetFormula(node) {
    return node.localName === 'mjx-container';
}

// Whether `element` holds formulas waiting to come into view to be typeset.
function holdsPendingFormulas(element) {
    return Boolean(element.querySelector('mjx-lazy')) || waitingBlocksAround(element).length > 0;
}

// --- blocks far from the view ----------------------------------------------------

// Every pass costs for each formula it meets, even one it only marks to be
// typeset once in view: a hidden MathML copy, the font around it, its place in
// the typesetter's list. Showing a stored conversation of 1,000 formulas spent
// 350 ms so on formulas screens away. So blocks put in out of view wait,
// untouched by the typesetter, until they come within a screen of the view.
var blocksAwaitingView = new Set();
var nearViewObserver = null;

// Typesets `blocks` (message blocks or content blocks) once each comes near the view.
function typesetWhenNear(blocks) {
    var observer = nearView();
    if (!observer) {
        typesetMath(blocks);
        return;
    }
    blocks.forEach(function (block) {
        blocksAwaitingView.add(block);
        observer.observe(block);
    });
}

function nearView() {
    if (!nearViewObserver && typeof IntersectionObserver === 'function') {
        var box = document.getElementById('messages-box');
        if (!box) {
            return null;
        }
        nearViewObserver = new IntersectionObserver(function (entries) {
            var near = entries.filter(function (entry) {
                return entry.isIntersecting && blocksAwaitingView.has(entry.target);
            }).map(function (entry) {
                return entry.target;
            });
            if (near.length) {
                // After the frame: a scroll is drawn first, the formulas follow.
                // Until then the blocks still count as waiting (for copying).
                setTimeout(function () {
                    typesetWaiting(near.filter(function (block) {
                        return blocksAwaitingView.has(block);
                    }));
                }, 0);
            }
        }, { root: box, rootMargin: '100% 0px' });
    }
    return nearViewObserver;
}

// Typesets `blocks` now, which no longer wait; a promise of the end, or nothing.
function typesetWaiting(blocks) {
    stopWaiting(blocks);
    return blocks.length ? typesetMath(blocks) : undefined;
}

function stopWaiting(blocks) {
    blocks.forEach(function (block) {
        blocksAwaitingView.delete(block);
        nearViewObserver.unobserve(block);
    });
}

// The waiting blocks inside `element`, or holding it.
function waitingBlocksAround(element) {
    var found = [];
    blocksAwaitingView.forEach(function (block) {
        if (element.contains(block) || block.contains(element)) {
            found.push(block);
        }
    });
    return found;
}

// The typesetting step, scoped to the elements just put on screen. A pass over
// the whole document would look again at formulas already typeset: the MathML
// input finds the hidden MathML copy inside every typeset formula and nests a
// new container in it, so the page and its memory grew at every pass. Only new
// content holds untypeset formulas, so the visible result is the same. Without
// elements, the step takes every message block that holds no typeset formula.
// Before the typesetter has loaded this does nothing: its own first pass covers
// the page. Returns a promise of the step's end, or nothing. Steps are chained
// so that one waiting for an extension never overlaps the next.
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
            .catch(reportTypesetFailure);
    } catch (error) {
        reportTypesetFailure(error);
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
        if (element && blocksAwaitingView.size) {
            stopWaiting(waitingBlocksAround(element));
        }
        var mathJax = window.MathJax;
        if (element && mathJax && typeof mathJax.typesetClear === 'function' && element.querySelector('mjx-container')) {
            dropQueuedLazyFormulas(mathJax.startup && mathJax.startup.document, element);
            mathJax.typesetClear([element]);
        }
    } catch (error) {
        reportTypesetFailure(error);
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
    var waiting = element ? waitingBlocksAround(element) : [];
    if (waiting.length) {
        return Promise.resolve(typesetWaiting(waiting)).then(function () {
            return typesetPendingWithin(element);
        });
    }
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
    } catch {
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
    } catch {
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
            if (item.display === false && item.inputJax === tex && root && isTypesetFormula(root) &&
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
        reportTypesetFailure(error);
        return null;
    }
}
