// The typesetter reads this object when its own script starts, so it must be
// set before that script's tag. Only the TeX delimiters differ from the defaults;
// the typesetter's own safe mode is loaded: replies, stored replies and
// attached files are outside text, and without it \href{javascript:...},
// \class, \style and \cssId would reach the page as live links and markup.
// Formulas out of view are typeset once they come near it (the ui/lazy
// extension, built into the typesetter's file), except in the streaming reply's
// paragraph. The extension fails when no element matches that list, hence the
// head, which holds no formula.
window.MathJax = {
    loader: {
        load: ['ui/safe']
    },
    options: { lazyAlwaysTypeset: ['.message > p', 'head'] },
    tex: {
        inlineMath: [['$', '$'], ['\\(', '\\)']],
        displayMath: [['$$', '$$'], ['\\[', '\\]']]
    }
};
