// Start of the page. The store opens once the document has been parsed and,
// when it is open, the last chosen model and its latest conversation return.
document.addEventListener('DOMContentLoaded', function () {
    openConversationStore(restoreLastModel);
});

document.addEventListener('DOMContentLoaded', function () {
    startServiceSession();
    bindModelMenu();
});

$('#clean').on('click', onNewChatControl);
$('#clean2').on('click', onNewChatMenuEntry);
$('#getChatMsgBtn').on('click', showHistoryList);
