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
        paragraph.appendChild(createFlowBlock()).appendChild(tail);
        clearTypeset(exchange.replyBlock);
        exchange.replyBlock.replaceChildren(paragraph);
        exchange.live = { paragraph: paragraph, tail: tail, shown: 0, formulas: [], tailText: null,
            staging: null, staged: [], group: null, generation: 0, width: 0,
            scanFrom: 0, settled: [], frozen: [], flowChars: 0, frozenWidth: 0, noFreeze: false,
            untypeset: [], batchTimer: 0, lastTypesetAt: -Infinity };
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
        live.tail.parentNode.insertBefore(live.group, live.tail);
    }
    live.group.appendChild(segment);
    live.flowChars += segment.textContent.length;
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
    live.untypeset.push(segment);
    scheduleSegmentTypeset(live);
}

// Every typesetting pass also walks the typesetter's records of all formulas
// on the page, the stored conversation's included, so a pass per segment cost
// more the more was shown. Segments are typeset together, at most one pass per
// TYPESET_BATCH_MS; what ends up shown is the same.
var TYPESET_BATCH_MS = 100;

function scheduleSegmentTypeset(live) {
    if (live.batchTimer) {
        return;
    }
    var wait = live.lastTypesetAt + TYPESET_BATCH_MS - performance.now();
    if (wait <= 0) {
        typesetSegments(live);
        return;
    }
    var generation = live.generation;
    live.batchTimer = setTimeout(function () {
        live.batchTimer = 0;
        if (generation === live.generation) {
            typesetSegments(live);
        }
    }, wait);
}

function typesetSegments(live) {
    var segments = live.untypeset;
    if (segments.length === 0) {
        return;
    }
    live.untypeset = [];
    live.lastTypesetAt = performance.now();
    var last = segments[segments.length - 1];
    var generation = live.generation;
    var typeset = typesetMath(segments);
    var moveIn = function () {
        if (generation !== live.generation) {
            return;
        }
        // Everything staged up to the batch's last segment is typeset: earlier steps ran first.
        while (live.staged.length) {
            var next = live.staged.shift();
            appendSegment(live, next);
            if (next === last) {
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

function cancelSegmentTypeset(live) {
    if (live.batchTimer) {
        clearTimeout(live.batchTimer);
        live.batchTimer = 0;
    }
    live.untypeset = [];
}

function resetLiveView(live) {
    live.generation += 1;
    cancelSegmentTypeset(live);
    if (live.staging) {
        clearTypeset(live.staging);
        live.staging.remove();
        live.staging = null;
    }
    live.staged = [];
    live.group = null;
    clearTypeset(live.paragraph);
    clearTypeset(live.tail);
    live.tail.textContent = '';
    live.paragraph.replaceChildren(createFlowBlock());
    live.paragraph.firstChild.appendChild(live.tail);
    live.tailText = null;
    live.shown = 0;
    live.formulas = [];
    live.frozen = [];
    live.flowChars = 0;
}

// --- complete lines kept apart ---------------------------------------------------
//
// However the text is cut into segments, the paragraph stays one run of lines,
// and the browser lays out and paints such a run whole when any of it changes:
// each update cost more the longer the reply grew. So the running text sits in
// a block of its own, and once it holds enough, the block is split where a
// laid-out line starts: the lines above stay where they are and are left alone
// from then on, and only the last line or two move into a new block, where the
// text goes on. A block boundary is invisible only where a line starts anyway,
// so the split is checked: if the characters on either side of it moved, it is
// undone and the reply keeps one run. A change of width rewraps the lines, so
// the blocks are joined again then.
var FREEZE_AFTER_CHARS = 600;

function createFlowBlock() {
    var block = document.createElement('span');
    block.style.display = 'block';
    return block;
}

// The text positions (text node and offset) and formulas of the running
// block, in order, up to the tail.
function flowUnits(live) {
    var units = [];
    function walk(node) {
        for (; node && node !== live.tail; node = node.nextSibling) {
            if (node.nodeType === Node.TEXT_NODE) {
                for (var i = 0; i < node.data.length; i++) {
                    units.push({ node: node, offset: i });
                }
            } else if (node.nodeType === Node.ELEMENT_NODE) {
                if (node.localName === 'mjx-container') {
                    units.push({ node: node, offset: -1 });
                } else {
                    walk(node.firstChild);
                }
            }
        }
    }
    walk(live.tail.parentNode.firstChild);
    return units;
}

var unitRange = document.createRange();

// The box of one unit, or null where it takes no room (collapsed white space).
function unitBox(unit) {
    var box;
    if (unit.offset < 0) {
        box = unit.node.getBoundingClientRect();
    } else {
        unitRange.setStart(unit.node, unit.offset);
        unitRange.setEnd(unit.node, unit.offset + 1);
        box = unitRange.getBoundingClientRect();
    }
    return box.width === 0 && box.height === 0 ? null : box;
}

function freezeLines(live) {
    var units = flowUnits(live);
    var last = units.length - 1;
    var lastBox = null;
    while (last >= 0 && !(lastBox = unitBox(units[last]))) {
        last--;
    }
    if (!lastBox) {
        return;
    }
    // The first unit on the line of the last fixed one: every unit of an
    // earlier line ends above where that line's boxes begin.
    var boxes = [];
    function boxAt(index) {
        // A unit without a box is judged by the next one that has one.
        for (var i = index; i <= last; i++) {
            if (boxes[i] === undefined) {
                boxes[i] = unitBox(units[i]);
            }
            if (boxes[i]) {
                return { index: i, box: boxes[i] };
            }
        }
        return { index: last, box: lastBox };
    }
    var low = 0;
    var high = last;
    while (low < high) {
        var middle = (low + high) >> 1;
        if (boxAt(middle).box.bottom <= lastBox.top) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    var first = boxAt(low);
    var before = null;
    for (var k = first.index - 1; k >= 0 && !before; k--) {
        before = unitBox(units[k]);
    }
    if (!before) {
        return;
    }
    var cut = units[first.index];
    var block = live.tail.parentNode;
    var range = document.createRange();
    if (cut.offset < 0) {
        range.setStartBefore(cut.node);
    } else {
        range.setStart(cut.node, cut.offset);
    }
    range.setEndAfter(live.tail);
    var next = createFlowBlock();
    next.appendChild(range.extractContents());
    block.after(next);
    // The group taking new segments may have been split; a new one starts.
    live.group = null;
    // The tail came over whole; a cut text node's rest is the first text in the new block.
    var after = unitBox(cut.offset < 0 ? cut : firstTextUnit(next));
    var lastBefore = lastBoxIn(block);
    if (!after || !sameBox(after, first.box) || !lastBefore || !sameBox(lastBefore, before)) {
        while (next.firstChild) {
            block.appendChild(next.firstChild);
        }
        next.remove();
        live.noFreeze = true;
        return;
    }
    // Its own stacking context, so its painting is kept and reused as a whole.
    block.style.isolation = 'isolate';
    live.frozen.push(block);
    live.flowChars = 0;
    live.frozenWidth = live.width;
}

function sameBox(a, b) {
    return Math.abs(a.left - b.left) < 0.5 && Math.abs(a.top - b.top) < 0.5 && Math.abs(a.right - b.right) < 0.5;
}

function firstTextUnit(root) {
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.data.length) {
            return { node: node, offset: 0 };
        }
    }
    return { node: root, offset: -1 };
}

// The box of the last unit that takes room inside the block.
function lastBoxIn(block) {
    var node = block.lastChild;
    while (node) {
        if (node.nodeType === Node.TEXT_NODE) {
            for (var i = node.data.length - 1; i >= 0; i--) {
                var box = unitBox({ node: node, offset: i });
                if (box) {
                    return box;
                }
            }
        } else if (node.localName === 'mjx-container') {
            return node.getBoundingClientRect();
        } else if (node.lastChild) {
            node = node.lastChild;
            continue;
        }
        while (node && node !== block && !node.previousSibling) {
            node = node.parentNode;
        }
        node = node && node !== block ? node.previousSibling : null;
    }
    return null;
}

// Joins the blocks into one run again.
function thawLines(live) {
    var first = live.paragraph.firstChild;
    while (first.nextSibling) {
        var block = first.nextSibling;
        while (block.firstChild) {
            first.appendChild(block.firstChild);
        }
        block.remove();
    }
    first.style.isolation = '';
    live.frozen = [];
    live.group = null;
    live.flowChars = live.shown;
}

function keepLinesApart(live) {
    if (live.frozen.length && live.width !== live.frozenWidth) {
        thawLines(live);
    }
    if (!live.noFreeze && live.flowChars >= FREEZE_AFTER_CHARS) {
        freezeLines(live);
    }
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

// The formulas of the whole text so far. Formulas with no opening delimiter
// left unmatched before them can no longer change, so the search goes on from
// the end of the last of them instead of reading the whole text every frame.
function currentFormulas(live, text) {
    var rest = findFormulas(text.slice(live.scanFrom));
    if (!rest) {
        return null;
    }
    var from = live.scanFrom;
    var found = live.settled.concat(rest.map(function (formula) {
        return [formula[0] + from, formula[1] + from];
    }));
    var count = live.settled.length;
    var position = from;
    while (count < found.length && !OPENING_DELIMITER.test(text.slice(position, found[count][0]))) {
        position = found[count][1];
        count++;
    }
    live.settled = found.slice(0, count);
    live.scanFrom = position;
    return found;
}

function drawLiveReply(exchange) {
    var live = liveView(exchange);
    var text = exchange.replyText;
    var found = currentFormulas(live, text);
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
        keepLinesApart(exchange.live);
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

// About a screenful of text and a little more: the end of the reply, which is
// in view once it is finished.
var ADOPT_CHARS = 4000;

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

function finishExchange(exchange) {
    cancelLiveReply(exchange);
    storeExchange(exchange);
    var content = createContentBlock(renderReply(exchange.model, exchange.replyText));
    var block = exchange.replyBlock;
    var live = exchange.live;
    var streamFont = live && live.paragraph.isConnected ? fontKey(live.paragraph) : null;
    var streamed = Array.prototype.slice.call(block.childNodes);
    if (live) {
        // Pending segments of the streamed view are no longer moved in.
        live.generation += 1;
        cancelSegmentTypeset(live);
    }
    block.replaceChildren(createMessageHeader('assistant'), content, createButtonRow());
    var adopted = streamFont && content.lastElementChild
        ? adoptTypesetFormulas(streamed, content, streamFont, lastBlocksOf(content, ADOPT_CHARS)) : null;
    streamed.forEach(clearTypeset);
    scrollToBottom(messagesBox);
    endExchange(exchange);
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
}

function showStopped(exchange) {
    cancelLiveReply(exchange);
    if (exchange.live) {
        exchange.live.generation += 1;
        cancelSegmentTypeset(exchange.live);
    }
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
