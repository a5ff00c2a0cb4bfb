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
// Two habits of the typesetter cost the more the more formulas the page
// holds, and are tuned once it is ready:
// - giving a formula its menu re-read every formula of the page to keep them
//   in page order; each pass ends by doing that once anyway, so formulas are
//   added without it;
// - a formula coming into view had every formula above it that was still
//   waiting compiled first, so that its references to their labels resolve.
//   Only a formula holding a reference needs that, so only such a one does it.
function tuneTypesetter(doc) {
    var store = doc && doc.menu && doc.menu.menu && doc.menu.menu.store;
    if (store && typeof store.insertElement === 'function' && typeof store.sort === 'function') {
        store.insert = function (elements) {
            var list = elements instanceof HTMLElement ? [elements] : elements;
            for (var i = 0; i < list.length; i++) {
                this.insertElement(list[i]);
            }
        };
    }
    if (doc && typeof doc.compileEarlierItems === 'function' && doc.lazyList) {
        var compileEarlierItems = doc.compileEarlierItems;
        doc.compileEarlierItems = function (set) {
            var list = this.lazyList;
            var refers = Array.from(set).some(function (id) {
                var item = list.get(id);
                return item && /\\(?:eq)?ref\b/.test(item.math);
            });
            return refers ? compileEarlierItems.call(this, set) : false;
        };
    }
}
window.MathJax = {
    startup: {
        ready: function () {
            MathJax.startup.defaultReady();
            tuneTypesetter(MathJax.startup.document);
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
