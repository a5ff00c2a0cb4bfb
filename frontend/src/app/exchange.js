// The prompt exchange: one question to the chat service, its streamed reply,
// and the finished exchange stored and rendered for its model family.

var textarea = document.getElementById('autoresizingTextarea');
var messagesBox = document.getElementById('messages-box');
var sendButton = document.getElementById('sendButton');
var dictationButton = document.getElementById('yyButton');
var newChatControl = document.getElementById('clean');
var stopButton = document.getElementById('stop');

// The last question sent, escaped.
var userInput = '';
// The exchange in progress, if any (see send).
var currentExchange = null;

var DRAWING_MODELS = ['dalle', 'sd', 'cozeDrawing'];
// Codes whose exchanges are stored in the chat message shape.
var CHAT_SHAPE_MODELS = ['3', '4', '4m', 'qwen', 'suno', 'kimi', 'DeepSeek', 'spark', 'llama', 'glm', 'claude', 'yi',
    'dalle', 'cozeDrawing', 'sd'];
var IMAGE_QUESTION_TEXT = '这是什么内容';

function escapeHTML(html) {
    return String(html).replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function scrollToBottom(element) {
    element.scrollTop = element.scrollHeight;
}

function autoResize() {
    textarea.style.height = '1rem';
    if (textarea.scrollHeight < 200) {
        textarea.style.height = textarea.scrollHeight + 'px';
    } else {
        textarea.style.height = '200px';
        textarea.style.overflowY = 'scroll';
    }
}

function hasConversation(conversationId) {
    return conversationId !== null && conversationId !== undefined && conversationId !== '';
}

// The text of a failure as the web view words it: name, colon, blank, message.
function errorText(error) {
    if (error instanceof Error || (error && typeof error === 'object' && 'name' in error && 'message' in error)) {
        return error.name + ': ' + error.message;
    }
    return String(error);
}

function setExchangeControls(inProgress) {
    exchangeInProgress = inProgress;
    sendButton.disabled = inProgress;
    dictationButton.disabled = inProgress;
    if (inProgress) {
        newChatControl.setAttribute('inert', '');
    } else {
        newChatControl.removeAttribute('inert');
    }
    stopButton.style.display = inProgress ? 'inline-block' : 'none';
}

function endExchange(exchange) {
    if (currentExchange === exchange) {
        currentExchange = null;
        setExchangeControls(false);
    }
}

function dropAttachments() {
    document.getElementById('file').value = '';
    document.getElementById('file2').value = '';
    document.getElementById('uploadButton').classList.remove('text-bg-primary');
    document.getElementById('uploadFileButton').classList.remove('text-bg-primary');
    document.getElementById('imgBase').value = '';
    document.getElementById('fileContent').value = '';
}

function buildQuestionBlock(question, image, fileText) {
    var paragraph = document.createElement('p');
    if (fileText) {
        paragraph.appendChild(document.createTextNode(fileText + '\n'));
    }
    // The question holds no < or > any more, so as markup it can only yield
    // text: it shows as typed, with character references resolved.
    paragraph.insertAdjacentHTML('beforeend', question);
    var content = createContentBlock('');
    content.appendChild(paragraph);
    var parts = [content];
    if (image) {
        parts.push(createMessageImage(image));
    }
    return createMessageBlock('user', parts);
}

function showReplyText(replyBlock, text) {
    var paragraph = document.createElement('p');
    paragraph.textContent = text;
    clearTypeset(replyBlock);
    replyBlock.replaceChildren(paragraph);
}

// --- the live reply ------------------------------------------------------------
//
// While a reply streams, its paragraph shows the whole text so far as text, with
// its formulas typeset. Redrawing and typesetting all of it at every piece made
// each piece cost more than the one before, so the paragraph is kept in
// segments: text that can no longer change how it is typeset stays as it is,
// and only the tail after it is rewritten. A segment ends after a complete
// formula, or at a line break with no opening delimiter since the last formula.
// The typesetter's TeX input reads a text from left to right and starts afresh
// after every formula it finds, so typesetting the segments one by one gives
// what typesetting the whole text gives. When new text changes how earlier text
// pairs up (a lone dollar sign that finds its partner), the paragraph is built
// again. Text arriving between two display frames is shown once, in the next.

// Text that could open a formula, so a line break after it is no place to cut.
var OPENING_DELIMITER = /\$|\\[(\[]|\\begin|\\(?:eq)?ref/;

function liveView(exchange) {
    if (!exchange.live) {
        var paragraph = document.createElement('p');
        var tail = document.createElement('span');
        paragraph.appendChild(tail);
        clearTypeset(exchange.replyBlock);
        exchange.replyBlock.replaceChildren(paragraph);
        exchange.live = { paragraph: paragraph, tail: tail, shown: 0, formulas: [], tailText: null,
            staging: null, staged: [], group: null, generation: 0, width: 0 };
    }
    return exchange.live;
}

// A segment with formulas is typeset in a hidden paragraph of the same width
// beside the live one, then moved into it: the typesetter measures the text
// around each formula, and measuring inside the live paragraph would lay out
// the whole reply so far again at every update. Segments keep their order.
// Segments go into small groups: inserting an element can restyle all its
// siblings, and a group keeps those few.
var SEGMENTS_PER_GROUP = 16;

function appendSegment(live, segment) {
    if (!live.group || live.group.childNodes.length >= SEGMENTS_PER_GROUP) {
        live.group = document.createElement('span');
        live.paragraph.insertBefore(live.group, live.tail);
    }
    live.group.appendChild(segment);
}

function placeSegment(live, segment, hasFormula) {
    if (!hasFormula && live.staged.length === 0) {
        appendSegment(live, segment);
        return;
    }
    if (!live.staging) {
        live.staging = document.createElement('p');
        live.staging.setAttribute('aria-hidden', 'true');
        live.staging.style.cssText = 'position:absolute; visibility:hidden; left:-100000px; top:0; margin:0;' +
            (live.width ? ' width:' + live.width + 'px' : '');
        live.paragraph.parentNode.appendChild(live.staging);
    }
    live.staging.appendChild(segment);
    live.staged.push(segment);
    if (!hasFormula) {
        return;
    }
    var generation = live.generation;
    var typeset = typesetMath([segment]);
    var moveIn = function () {
        if (generation !== live.generation) {
            return;
        }
        // Everything staged up to this segment is typeset: earlier steps ran first.
        while (live.staged.length) {
            var next = live.staged.shift();
            appendSegment(live, next);
            if (next === segment) {
                break;
            }
        }
        if (live.staged.length === 0 && live.staging) {
            live.staging.remove();
            live.staging = null;
        }
    };
    if (typeset) {
        typeset.then(moveIn, moveIn);
    } else {
        moveIn();
    }
}

function resetLiveView(live) {
    live.generation += 1;
    if (live.staging) {
        clearTypeset(live.staging);
        live.staging.remove();
        live.staging = null;
    }
    live.staged = [];
    live.group = null;
    clearTypeset(live.paragraph);
    while (live.paragraph.firstChild !== live.tail) {
        live.paragraph.removeChild(live.paragraph.firstChild);
    }
    clearTypeset(live.tail);
    live.tail.textContent = '';
    live.tailText = null;
    live.shown = 0;
    live.formulas = [];
}

// Whether the formulas found in the text now are, up to the end of the fixed
// segments, the ones those segments were typeset with.
function keepsFixedSegments(live, found) {
    if (!found) {
        return live.formulas.length === 0;
    }
    if (found.length < live.formulas.length) {
        return false;
    }
    for (var i = 0; i < live.formulas.length; i++) {
        if (found[i][0] !== live.formulas[i][0] || found[i][1] !== live.formulas[i][1]) {
            return false;
        }
    }
    var next = found[live.formulas.length];
    return !next || next[0] >= live.shown;
}

function drawLiveReply(exchange) {
    var live = liveView(exchange);
    var text = exchange.replyText;
    var found = findFormulas(text);
    if (!keepsFixedSegments(live, found)) {
        resetLiveView(live);
    }
    var formulas = found || [];
    var end = formulas.length ? formulas[formulas.length - 1][1] : 0;
    var cut = Math.max(end, live.shown);
    var lineBreak = text.lastIndexOf('\n');
    // Before the typesetter has loaded, nothing is known about formulas: cut only
    // where the whole text so far could hold none.
    var from = found ? cut : 0;
    if (lineBreak + 1 > cut && !OPENING_DELIMITER.test(text.slice(from, lineBreak + 1))) {
        cut = lineBreak + 1;
    }
    if (cut > live.shown) {
        var segment = document.createElement('span');
        segment.textContent = text.slice(live.shown, cut);
        var hasFormula = formulas.length > live.formulas.length;
        live.formulas = formulas.slice();
        live.shown = cut;
        placeSegment(live, segment, hasFormula);
    }
    var tailText = text.slice(live.shown);
    var node = live.tail.firstChild;
    if (live.tail.firstElementChild || !node || node.nextSibling) {
        // The typesetter's own first pass may have typeset the tail.
        clearTypeset(live.tail);
        live.tail.textContent = tailText;
    } else if (tailText !== live.tailText) {
        // Keeping the text node lets the layout reuse the lines before the change.
        if (live.tailText !== null && tailText.slice(0, live.tailText.length) === live.tailText) {
            node.appendData(tailText.slice(live.tailText.length));
        } else {
            node.data = tailText;
        }
    }
    live.tailText = tailText;
}

function scheduleLiveReply(exchange) {
    if (exchange.frame) {
        return;
    }
    exchange.frame = requestAnimationFrame(function () {
        exchange.frame = 0;
        drawLiveReply(exchange);
        scrollToBottom(messagesBox);
        // The layout is fresh after the scroll, so this costs nothing more.
        exchange.live.width = exchange.live.paragraph.clientWidth;
    });
}

// Shows at once what a pending frame would have shown.
function flushLiveReply(exchange) {
    if (exchange.frame) {
        cancelAnimationFrame(exchange.frame);
        exchange.frame = 0;
        drawLiveReply(exchange);
    }
}

function cancelLiveReply(exchange) {
    if (exchange.frame) {
        cancelAnimationFrame(exchange.frame);
        exchange.frame = 0;
    }
}

// The two messages an exchange stores, or null for a code that is not stored.
function storedMessages(exchange, withConversation) {
    if (exchange.model === 'google') {
        return [{ parts: [{ text: exchange.question }], role: 'user' },
            { parts: [{ text: exchange.replyText }], role: 'model' }];
    }
    if (CHAT_SHAPE_MODELS.indexOf(exchange.model) < 0) {
        return null;
    }
    var question;
    if (exchange.image) {
        question = {
            content: [
                { text: withConversation ? exchange.question : IMAGE_QUESTION_TEXT, type: 'text' },
                { image_url: { url: exchange.image }, type: 'image_url' }
            ],
            role: 'user'
        };
    } else if (exchange.fileText) {
        question = { content: exchange.fileText + '\n' + exchange.question, role: 'user' };
    } else {
        question = { content: exchange.question, role: 'user' };
    }
    return [question, { content: exchange.replyText, role: 'assistant' }];
}

function renderReply(model, replyText) {
    if (model === 'google') {
        return formatContent(replyText.split('\\n').join('\n'));
    }
    if (DRAWING_MODELS.indexOf(model) >= 0) {
        return sanitizeServiceMarkup(replyText);
    }
    return formatContent(replyText);
}

function storeExchange(exchange) {
    var withConversation = hasConversation(exchange.conversationId);
    var pair = storedMessages(exchange, withConversation);
    if (!pair) {
        return;
    }
    try {
        if (withConversation) {
            updateConversation(pair, exchange.conversationId);
        } else {
            var conversationId = addConversation(pair, exchange.model);
            // Only while the exchange is still on show does its new record become current.
            if (conversationId !== undefined && messages.contains(exchange.replyBlock)) {
                NowconversationId = conversationId;
            }
        }
    } catch (error) {
        console.error('Error storing the exchange: ' + errorText(error));
    }
}

function finishExchange(exchange) {
    cancelLiveReply(exchange);
    storeExchange(exchange);
    var content = createContentBlock(renderReply(exchange.model, exchange.replyText));
    clearTypeset(exchange.replyBlock);
    exchange.replyBlock.replaceChildren(createMessageHeader('assistant'), content, createButtonRow());
    scrollToBottom(messagesBox);
    endExchange(exchange);
    typesetMath([content]);
}

function showStopped(exchange) {
    cancelLiveReply(exchange);
    var content = exchange.replyText === '' ? createContentBlock('') : createTextContentBlock(exchange.replyText);
    clearTypeset(exchange.replyBlock);
    exchange.replyBlock.replaceChildren(createMessageHeader('assistant'), content, createButtonRow());
}

function failExchange(exchange, error) {
    flushLiveReply(exchange);
    var paragraph = document.createElement('p');
    paragraph.textContent = '出错了: ' + errorText(error);
    exchange.replyBlock.appendChild(paragraph);
    endExchange(exchange);
}

function readReply(exchange, reader) {
    var decoder = new TextDecoder('utf-8');
    function next() {
        return reader.read().then(function (piece) {
            if (piece.done) {
                // Bytes of a character cut off at the very end are dropped, not flushed.
                finishExchange(exchange);
                return;
            }
            exchange.replyText += decoder.decode(piece.value, { stream: true });
            scheduleLiveReply(exchange);
            return next();
        });
    }
    return next();
}

function requestReply(exchange, chatMsg) {
    var body = JSON.stringify({
        q: exchange.question,
        imgBase: exchange.image,
        model: exchange.model,
        token: token,
        fileContent: exchange.fileText,
        chatMsg: JSON.stringify(chatMsg)
    });
    return fetch(marlinSettings.serviceBase + '/chat/sendChat', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-Request-ID': String(UUID) },
        body: body,
        credentials: 'omit',
        signal: exchange.controller.signal
    });
}

function send() {
    if (exchangeInProgress) {
        return;
    }
    var boxText = textarea.value;
    logoBox.style.display = 'none';
    var exchange = {
        model: currentSelection.value,
        conversationId: NowconversationId,
        image: document.getElementById('imgBase').value,
        fileText: document.getElementById('fileContent').value,
        question: escapeHTML(boxText),
        replyText: '',
        replyBlock: null,
        controller: new AbortController(),
        stopped: false,
        live: null,
        frame: 0
    };
    userInput = exchange.question;

    // The question (and an attached file's text) may hold formulas too.
    var questionBlock = buildQuestionBlock(exchange.question, exchange.image, exchange.fileText);
    messages.appendChild(questionBlock);
    typesetMath([questionBlock]);
    scrollToBottom(messagesBox);
    exchange.replyBlock = document.createElement('div');
    exchange.replyBlock.className = 'message';
    showReplyText(exchange.replyBlock, 'Loading...');
    messages.appendChild(exchange.replyBlock);

    currentExchange = exchange;
    setExchangeControls(true);

    var earlier = hasConversation(exchange.conversationId)
        ? readConversation(exchange.conversationId)
        : Promise.resolve(undefined);
    earlier.then(function (record) {
        if (record === undefined || record === null) {
            exchange.conversationId = null; // a missing record: the exchange makes a new one
        }
        var chatMsg = record ? record.content : '';
        if (exchange.stopped) {
            textarea.value = '';
            showStopped(exchange);
            return;
        }
        var response = requestReply(exchange, chatMsg);
        textarea.value = '';
        return response.then(function (reply) {
            if (!reply.body) {
                throw new TypeError('The response has no body');
            }
            dropAttachments();
            return readReply(exchange, reply.body.getReader());
        });
    }, function (refusal) {
        failExchange(exchange, refusal);
    }).catch(function (error) {
        if (exchange.stopped) {
            showStopped(exchange);
        } else {
            failExchange(exchange, error);
        }
    });
}

function stopExchange() {
    var exchange = currentExchange;
    if (!exchange) {
        return;
    }
    exchange.stopped = true;
    exchange.controller.abort();
    endExchange(exchange);
}

sendButton.addEventListener('click', function () {
    if (textarea.value !== '') {
        send();
    }
});

document.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && event.ctrlKey && textarea.value !== '') {
        send();
    }
});

stopButton.addEventListener('click', stopExchange);
textarea.addEventListener('input', autoResize);
