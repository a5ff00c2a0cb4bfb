// The typesetter reads this object when its own script starts, so it must be
// set before that script's tag. Only the TeX delimiters differ from the defaults,
// and formulas out of view are typeset once they come near it (the ui/lazy
// extension, built into the typesetter's file), except in the streaming reply's
// paragraph. The extension fails when no element matches that list, hence the
// head, which holds no formula.
window.MathJax = {
    options: { lazyAlwaysTypeset: ['.message > p', 'head'] },
    tex: {
        inlineMath: [['$', '$'], ['\\(', '\\)']],
        displayMath: [['$$', '$$'], ['\\[', '\\]']]
    }
};
