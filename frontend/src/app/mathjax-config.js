// The typesetter reads this object when its own script starts, so it must be
// set before that script's tag. Only the TeX delimiters differ from the defaults.
window.MathJax = {
    tex: {
        inlineMath: [['$', '$'], ['\\(', '\\)']],
        displayMath: [['$$', '$$'], ['\\[', '\\]']]
    }
};
