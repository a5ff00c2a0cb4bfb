// The typesetter reads this object when its own script starts, so it must be
// set before that script's tag. Only the TeX delimiters differ from the defaults,
// and the typesetter's own safe mode is loaded: replies, stored replies and
// attached files are outside text, and without it \href{javascript:...},
// \class, \style and \cssId would reach the page as live links and markup.
window.MathJax = {
    loader: {
        load: ['ui/safe']
    },
    tex: {
        inlineMath: [['$', '$'], ['\\(', '\\)']],
        displayMath: [['$$', '$$'], ['\\[', '\\]']]
    }
};
