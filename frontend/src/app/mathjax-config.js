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
    // eslint-disable-next-line no-control-regex -- the very characters the URL parser drops
    var text = String(value).replace(/^[\u0000-\u0020]+/, '').replace(/[\t\n\r]/g, '');
    if (text.charAt(0) === '#') {
        return true;
    }
    try {
        return ['http:', 'https:', 'mailto:'].indexOf(new URL(String(value), document.baseURI).protocol) >= 0;
    } catch {
        return false;
    }
}
