// The sanitiser's policy for markup from the chat service. A drawing model's
// reply and other service markup are shown as markup: keep images and
// formatting, drop anything that could run or frame other content. No id or
// name either: the page finds its own fields by id (#imgBase, #audio-output),
// and the message list comes before them.
var SERVICE_MARKUP_POLICY = {
    FORBID_TAGS: ['style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'form', 'input', 'button', 'textarea', 'select', 'base', 'meta', 'link'],
    FORBID_ATTR: ['srcdoc', 'formaction', 'id', 'name'],
};

function sanitizeServiceMarkup(html) {
    return DOMPurify.sanitize(String(html), SERVICE_MARKUP_POLICY);
}
