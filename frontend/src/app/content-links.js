// Links in content open outside the window. A link in message content or in
// the notice opens in the desktop's browser (the host sends a link with a
// target there), never in the window, which has no address bar and no way
// back. In-page "#" links stay as they are. Watched rather than set where
// content is made: the typesetter makes the links of a formula whenever it
// comes into view.
function openLinksOutside(root) {
    var links = Array.prototype.slice.call(root.querySelectorAll('a, area'));
    if (root.matches('a, area')) {
        links.push(root);
    }
    links.forEach(function (link) {
        var href = link.getAttribute('href');
        // eslint-disable-next-line no-control-regex -- the very characters the URL parser drops
        if (href === null || href.replace(/^[\u0000-\u0020]+/, '').charAt(0) === '#') {
            return;
        }
        link.setAttribute('target', '_blank');
        link.setAttribute('rel', 'noopener noreferrer');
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
