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
// The TeX extensions that would otherwise load on first use are loaded with the
// typesetter. Loading on first use races with the typesetter's own passes over
// formulas coming into view: a formula met by a second pass while its extension
// is still on the way is taken as needing nothing more, and that extension's
// commands stay undefined on the page for good (shown as red text).
(function () {
var onDemandTexExtensions = ['action', 'amscd', 'bbox', 'boldsymbol', 'braket', 'bussproofs', 'cancel',
    'color', 'enclose', 'extpfeil', 'html', 'mhchem', 'unicode', 'verb'];
// The context menu keeps a list of every typeset formula on the page and
// rebuilt it from the whole document after each formula it took in: a pass
// over a few new formulas cost as much as all the stored ones. The list is
// rebuilt once, after the formulas of a pass; it ends the same.
function rebuildMenuListOncePerPass(doc) {
    var store = doc && doc.menu && doc.menu.menu && doc.menu.menu.store;
    if (!store || typeof store.insertElement !== 'function' || typeof store.sort !== 'function') {
        return;
    }
    var queued = false;
    store.insert = function (elements) {
        var list = elements instanceof HTMLElement ? [elements] : Array.prototype.slice.call(elements);
        list.forEach(function (element) {
            store.insertElement(element);
        });
        if (!queued) {
            queued = true;
            queueMicrotask(function () {
                queued = false;
                store.sort();
            });
        }
    };
}

window.MathJax = {
    startup: {
        ready: function () {
            MathJax.startup.defaultReady();
            rebuildMenuListOncePerPass(MathJax.startup.document);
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
})();
