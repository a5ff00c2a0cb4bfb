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
window.MathJax = {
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
