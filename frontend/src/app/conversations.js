// Moving between conversations: the model menu, New chat, the start-up
// restore and the history drawer.

// Store lookups answer later and may overlap. Every action that decides what
// the message list shows takes a ticket; a lookup's answer is applied only
// while its ticket is still the latest, so the user's last action wins.
var displayTicket = 0;
var historyListTicket = 0;

function takeDisplayTicket() {
    displayTicket += 1;
    return displayTicket;
}

function newChat() {
    takeDisplayTicket();
    dropAttachments();
    clearTypeset(messages);
    $(messages).empty();
    NowconversationId = null;
}

// Shows the latest conversation of `code` and makes it current, unless a later
// action has taken over; `whenNone` runs when the code has none.
function showLatestConversation(code, ticket, whenNone) {
    hasConversationWithModelName(code).then(function (found) {
        if (ticket !== displayTicket) {
            return;
        }
        if (found.isHave) {
            NowconversationId = found.data.conversationId;
            loadChatHistory(code, found.data.content);
        } else {
            whenNone();
        }
    }, function () {
        // The store could not be asked: the display stays as it is.
    });
}

function restoreLastModel() {
    var code = localStorage.getItem('thisSelectedModelValue');
    var title = localStorage.getItem('thisSelectedModelTitle');
    if (code !== null && code !== '') {
        currentSelection = { value: code, title: title };
        $('#dropdownMenuButton').text(title === null ? '' : title);
    }
    showLatestConversation(currentSelection.value, takeDisplayTicket(), function () {
        NowconversationId = null;
    });
}

function chooseModel(event) {
    event.preventDefault();
    var entry = event.currentTarget;
    var title = entry.getAttribute('data-title');
    var code = entry.getAttribute('data-value');
    $('#dropdownMenuButton').text(title);
    if (code === '4') {
        $('#uploadButton').css('display', 'inline-block');
    } else {
        dropAttachments();
        $('#uploadButton').hide();
    }
    currentSelection = { value: code, title: title };
    localStorage.setItem('thisSelectedModelValue', code);
    localStorage.setItem('thisSelectedModelTitle', title);
    showLatestConversation(code, takeDisplayTicket(), newChat);
}

function bindModelMenu() {
    $('.dropdown-item').on('click', chooseModel);
}

// --- history drawer --------------------------------------------------------------

var HISTORY_TITLE_LENGTH = 20;

// The first question's text, or something that is not a non-empty text when
// the conversation has no usable first question.
function firstQuestionText(code, firstMessage) {
    if (!isPlainObject(firstMessage)) {
        return '';
    }
    if (code === 'google') {
        var parts = firstMessage.parts;
        return Array.isArray(parts) && isPlainObject(parts[0]) ? parts[0].text : '';
    }
    var content = firstMessage.content;
    // A question with an image holds a text part first.
    if (Array.isArray(content)) {
        return isPlainObject(content[0]) ? content[0].text : '';
    }
    return content;
}

// Counted in UTF-16 code units, so a character outside the basic plane may be cut.
function historyTitle(text) {
    return text.length <= HISTORY_TITLE_LENGTH ? text : text.slice(0, HISTORY_TITLE_LENGTH) + '...';
}

function createHistoryEntry(conversationId, title) {
    var entry = document.createElement('p');
    entry.className = 'chatMsgItem';
    entry.setAttribute('data-conversation-id', String(conversationId));
    entry.textContent = title;
    var trash = document.createElement('i');
    trash.className = 'bi bi-trash3';
    trash.style.float = 'right';
    trash.setAttribute('data-conversation-id', String(conversationId));
    entry.appendChild(trash);
    return entry;
}

// Entries are shown as the store reads them: the first few at once, the rest
// in batches, each a short task of its own, so the drawer never waits for a
// long walk and no single step builds thousands of entries.
var HISTORY_FIRST_ENTRIES = 20;
var HISTORY_BATCH_ENTRIES = 100;

function historyEntryFor(code, record) {
    if (!Array.isArray(record.content) || record.content.length === 0) {
        return null;
    }
    var text = firstQuestionText(code, record.content[0]);
    if (typeof text !== 'string' || text === '') {
        return null;
    }
    var entry = createHistoryEntry(record.conversationId, historyTitle(text));
    entry.addEventListener('click', openHistoryEntry);
    entry.querySelector('.bi-trash3').addEventListener('click', deleteHistoryEntry);
    return entry;
}

function showHistoryList() {
    var code = currentSelection.value;
    historyListTicket += 1;
    var ticket = historyListTicket;
    var box = document.getElementById('chatMsgBox');
    var emptied = false;
    var pending = document.createDocumentFragment();
    var pendingCount = 0;
    var batch = HISTORY_FIRST_ENTRIES;
    // The store's first answer replaces what the drawer showed.
    var flush = function () {
        if (!emptied) {
            $(box).empty();
            emptied = true;
        }
        box.appendChild(pending);
        pendingCount = 0;
    };
    eachConversationByModelName(code, function (record) {
        if (ticket !== historyListTicket) {
            return false;
        }
        var entry = historyEntryFor(code, record);
        if (entry) {
            pending.appendChild(entry);
            pendingCount += 1;
        }
        if (pendingCount >= batch) {
            flush();
            batch = HISTORY_BATCH_ENTRIES;
        }
        return true;
    }, HISTORY_FIRST_ENTRIES).then(function () {
        if (ticket === historyListTicket) {
            flush();
        }
    }, function () {
        // The store could not be asked: the drawer keeps what it shows.
    });
}

function hideHistoryDrawer() {
    bootstrap.Offcanvas.getOrCreateInstance(document.getElementById('offcanvasNavbar')).hide();
}

function openHistoryEntry(event) {
    var conversationId = event.currentTarget.getAttribute('data-conversation-id');
    var code = currentSelection.value;
    var ticket = takeDisplayTicket();
    readConversation(conversationId).then(function (record) {
        if (ticket !== displayTicket || !record) {
            return;
        }
        NowconversationId = conversationId;
        loadChatHistory(code, record.content);
        hideHistoryDrawer();
    }, function () {
        // The store could not be asked: the display stays as it is.
    });
}

function deleteHistoryEntry(event) {
    // The entry itself must not open.
    event.stopPropagation();
    var icon = event.currentTarget;
    var entry = icon.closest('.chatMsgItem');
    var code = currentSelection.value;
    var ticket = takeDisplayTicket();
    deleteConversation(icon.getAttribute('data-conversation-id')).then(function () {
        if (entry) {
            entry.remove();
        }
        if (ticket !== displayTicket) {
            return;
        }
        showLatestConversation(code, ticket, newChat);
    });
}

// --- New chat controls --------------------------------------------------------------

function onNewChatControl() {
    // Inert while an exchange runs; the flag covers clicks made by script.
    if (exchangeInProgress) {
        return;
    }
    newChat();
}

function onNewChatMenuEntry() {
    bootstrap.Offcanvas.getOrCreateInstance(document.getElementById('offcanvasSidebar')).hide();
    newChat();
}
