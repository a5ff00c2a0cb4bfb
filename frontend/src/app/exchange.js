// The prompt exchange: one question to the chat service, its streamed reply,
// and the finished exchange stored and rendered for its model family.

var textarea = document.getElementById('autoresizingTextarea');
var messagesBox = document.getElementById('messages-box');
var sendButton = document.getElementById('sendButton');
var dictationButton = document.getElementById('yyButton');
var newChatControl = document.getElementById('clean');
var stopButton = document.getElementById('stop');

// The last question sent, escaped.
// eslint-disable-next-line no-unused-vars -- the page tests read the last question sent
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

// The end of the reply that is in view once it is finished: about a
// screenful of text and a little more, by the room the list has. Text with
// formulas takes some 500 square pixels a character; 300 leaves a margin.
// Laying out more than is in view at once only makes the reply's last task
// longer.
var SQUARE_PIXELS_PER_CHAR = 300;

function charsInView() {
    var room = messagesBox.clientWidth * messagesBox.clientHeight / SQUARE_PIXELS_PER_CHAR;
    return Math.min(8000, Math.max(1500, Math.ceil(room)));
}

// The first of the last blocks of `content` that together hold `chars` characters.
function lastBlocksOf(content, chars) {
    var block = content.lastElementChild;
    var count = block.textContent.length;
    while (block.previousElementSibling && count < chars) {
        block = block.previousElementSibling;
        count += block.textContent.length;
    }
    return block;
}

// The finished reply goes in from its end: its last blocks, which are in view,
// at once, and the blocks above them in slices of about FINISH_SLICE_CHARS
// characters, each its own task, with the view held where it is. Laying out
// and typesetting the whole reply in one go held the page for a third of a
// second. The exchange ends once every block is in, so the reply is whole by
// the time the page takes a new question or anyone copies it.
var FINISH_SLICE_CHARS = 3000;

function finishExchange(exchange) {
    exchange.live.cancelFrame();
    storeExchange(exchange);
    var content = createContentBlock(renderReply(exchange.model, exchange.replyText));
    var block = exchange.replyBlock;
    var streamFont = exchange.live.font();
    var streamed = Array.prototype.slice.call(block.childNodes);
    exchange.live.stopTypesetting();
    var firstShown = content.lastElementChild ? lastBlocksOf(content, charsInView()) : null;
    var above = document.createDocumentFragment();
    while (firstShown && content.firstChild !== firstShown) {
        above.appendChild(content.firstChild);
    }
    block.replaceChildren(createMessageHeader('assistant'), content, createButtonRow());
    var adopted = streamFont && firstShown
        ? adoptTypesetFormulas(streamed, content, streamFont, firstShown) : null;
    streamed.forEach(clearTypeset);
    scrollToBottom(messagesBox);
    if (!adopted) {
        typesetMath([content]);
    }
    // A segment still being typeset when the reply ended leaves records of
    // elements no longer shown; they go once the typesetter is through.
    var rest = typesetMath([]);
    if (rest) {
        rest.then(function () {
            streamed.forEach(clearTypeset);
        });
    }
    putInAbove(content, above, function () {
        endExchange(exchange);
    });
}

// Moves the nodes of `above` to the start of `content`, from the last, a slice
// per task; then `done`. Blocks going in above the view leave it showing what
// it showed.
function putInAbove(content, above, done) {
    var next = function () {
        if (!above.firstChild || !content.isConnected) {
            done();
            return;
        }
        var slice = document.createDocumentFragment();
        var chars = 0;
        while (above.lastChild && (!slice.firstChild || chars < FINISH_SLICE_CHARS)) {
            chars += above.lastChild.textContent.length;
            slice.insertBefore(above.lastChild, slice.firstChild);
        }
        var blocks = Array.prototype.slice.call(slice.children);
        var fromBottom = messagesBox.scrollHeight - messagesBox.scrollTop;
        content.insertBefore(slice, content.firstChild);
        messagesBox.scrollTop = messagesBox.scrollHeight - fromBottom;
        typesetWhenNear(blocks);
        setTimeout(next, 0);
    };
    setTimeout(next, 0);
}

function showStopped(exchange) {
    exchange.live.cancelFrame();
    exchange.live.stopTypesetting();
    var content = exchange.replyText === '' ? createContentBlock('') : createTextContentBlock(exchange.replyText);
    clearTypeset(exchange.replyBlock);
    exchange.replyBlock.replaceChildren(createMessageHeader('assistant'), content, createButtonRow());
}

function failExchange(exchange, error) {
    exchange.live.flush();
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
            exchange.live.show(exchange.replyText);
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
        // The reply as it streams in (see live-reply.js).
        live: null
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
    exchange.live = new LiveReply(exchange.replyBlock, function () {
        scrollToBottom(messagesBox);
    });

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
