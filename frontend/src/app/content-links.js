// Links in content open outside the window. A link in message content or in
// the notice opens in the desktop's browser (the host sends a link with a
// target there), never in the window, which has no address bar and no way
// back. In-page "#" links stay as they are. Watched rather than set where
// content is made: the typesetter makes the links of a formula whenever it
// comes into view.
var XLINK_NAMESPACE = 'http://www.w3.org/1999/xlink';
var MATHML_NAMESPACE = 'http://www.w3.org/1998/Math/MathML';

// An SVG link may name its address in xlink:href alone.
function linkAddress(element) {
    var href = element.getAttribute('href');
    return href === null ? element.getAttributeNS(XLINK_NAMESPACE, 'href') : href;
}

function openLinksOutside(root) {
    var within = function (selector) {
        var found = Array.prototype.slice.call(root.querySelectorAll(selector));
        if (root.matches(selector)) {
            found.push(root);
        }
        return found;
    };
    within('a, area').forEach(function (link) {
        var href = linkAddress(link);
        if (href === null || isInPageAddress(href)) {
            return;
        }
        link.setAttribute('target', '_blank');
        link.setAttribute('rel', 'noopener noreferrer');
    });
    // A MathML element with an address is a link of its own in the window's
    // engine, one that ignores any target and always takes the window. The
    // typesetter's hidden copy of each formula has them; its shown formula
    // keeps the link as an ordinary one.
    within('[href]').forEach(function (element) {
        if (element.namespaceURI === MATHML_NAMESPACE && !isInPageAddress(element.getAttribute('href'))) {
            element.removeAttribute('href');
        }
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
