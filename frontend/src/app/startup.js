// Start of the page: the store opens once the document has been parsed.
document.addEventListener('DOMContentLoaded', function () {
    openConversationStore();
});
