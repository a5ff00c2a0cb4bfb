// Redisplay of a stored conversation: one message block per stored message,
// built by the parser of the conversation's model family.

// The parser of a model code's family; codes are compared exactly.
function historyParserFor(selectedModel) {
    switch (selectedModel) {
        case '3':
        case '4':
        case '4m':
        case 'qwen':
        case 'suno':
        case 'kimi':
        case 'DeepSeek':
        case 'spark':
        case 'llama':
        case 'glm':
        case 'claude':
        case 'yi':
            return parseGPTChatHistory;
        case 'google':
            return parseGoogleChatHistory;
        case 'dalle':
        case 'cozeDrawing':
        case 'sd':
            return parseDalleChatHistory;
        default:
            return null;
    }
}

// A long conversation is built in slices, each a short task, so the page
// answers while it comes in. The screenful the reader will see comes first:
// the first messages when the list is at its top, else the last ones, which
// are in view when the reader was at the end. A later redisplay or New chat
// ends the slices of the one before. Short conversations come in one go.
var HISTORY_FIRST_MESSAGES = 40;
var HISTORY_FIRST_CHARS = 4000;
var HISTORY_SLICE_MS = 12;
var historyDisplayGeneration = 0;

// A rough measure of how much room a stored message takes.
function storedMessageChars(message) {
    try {
        return JSON.stringify(message).length;
    } catch {
        return 0;
    }
}

function loadChatHistory(selectedModel, chatMsg) {
    historyDisplayGeneration += 1;
    var generation = historyDisplayGeneration;
    var parser = historyParserFor(selectedModel);
    // Keep the reader where they were (the browser clamps it to the new content).
    var scrollBox = document.getElementById('messages-box');
    var offset = scrollBox ? scrollBox.scrollTop : 0;
    clearTypeset(messages);
    while (messages.firstChild) {
        messages.removeChild(messages.firstChild);
    }
    var list = parser && Array.isArray(chatMsg) ? chatMsg : [];
    // The Google family hides the welcome logo even for an empty list.
    if (parser && list.length === 0) {
        parser(list, messages, logoBox);
    }
    var fromEnd = offset > 0;
    // Slices go in beside this marker, so blocks an exchange adds meanwhile stay last.
    var marker = document.createComment('');
    messages.appendChild(marker);
    // The messages [start, end) not built yet.
    var start = 0;
    var end = list.length;
    // Builds messages one by one until `done(count built)`, puts them in and
    // hands them to `typeset`.
    var buildSlice = function (done, typeset) {
        var fragment = document.createDocumentFragment();
        for (var built = 0; start < end && !done(built); built++) {
            if (fromEnd) {
                end -= 1;
                var one = document.createDocumentFragment();
                parser([list[end]], one, logoBox);
                fragment.insertBefore(one, fragment.firstChild);
            } else {
                parser([list[start]], fragment, logoBox);
                start += 1;
            }
        }
        var blocks = Array.prototype.slice.call(fragment.children);
        if (fromEnd) {
            var above = messages.firstElementChild;
            var fromBottom = scrollBox ? scrollBox.scrollHeight - scrollBox.scrollTop : 0;
            marker.after(fragment);
            if (scrollBox && above && blocks.length) {
                // Earlier messages go in above: the view stays on what it showed.
                scrollBox.scrollTop = scrollBox.scrollHeight - fromBottom;
            }
        } else {
            marker.before(fragment);
        }
        typeset(blocks);
    };
    // The first slice: about a screenful, by count and size, so what is in
    // view at the end is there at once.
    var chars = 0;
    buildSlice(function (built) {
        if (built >= HISTORY_FIRST_MESSAGES || chars >= HISTORY_FIRST_CHARS) {
            return true;
        }
        chars += storedMessageChars(list[fromEnd ? end - 1 : start]);
        return false;
    }, typesetMath);
    if (scrollBox) {
        scrollBox.scrollTop = fromEnd ? scrollBox.scrollHeight : offset;
    }
    var finish = function () {
        marker.remove();
        if (scrollBox) {
            scrollBox.scrollTop = offset;
        }
    };
    var next = function () {
        if (generation !== historyDisplayGeneration || !marker.isConnected) {
            return;
        }
        if (start >= end) {
            finish();
            return;
        }
        var began = performance.now();
        // The later slices wait until they come near the view.
        buildSlice(function (built) {
            return built > 0 && performance.now() - began >= HISTORY_SLICE_MS;
        }, typesetWhenNear);
        setTimeout(next, 0);
    };
    if (start >= end) {
        finish();
    } else {
        setTimeout(next, 0);
    }
}

function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Header and button row for "user" and "assistant"; any other role gets neither.
function storedChatRole(role) {
    return role === 'user' || role === 'assistant' ? role : null;
}

function hideWelcomeLogo(logo) {
    if (logo) {
        logo.style.display = 'none';
    }
}

// Chat family: `content` is a text or a list of text and image parts.
function parseGPTChatHistory(data, messagesDiv, logo) {
    data.forEach(function (message) {
        hideWelcomeLogo(logo);
        if (!isPlainObject(message)) {
            return;
        }
        var parts = [];
        if (Array.isArray(message.content)) {
            message.content.forEach(function (part) {
                if (!isPlainObject(part)) {
                    return;
                }
                if (part.type === 'text' && typeof part.text === 'string') {
                    parts.push(createContentBlock(formatContent(part.text)));
                } else if (part.type === 'image_url' && isPlainObject(part.image_url) &&
                        typeof part.image_url.url === 'string') {
                    parts.push(createMessageImage(part.image_url.url, 'margin-bottom: 20px'));
                }
            });
        } else if (typeof message.content === 'string') {
            parts.push(createContentBlock(formatContent(message.content)));
        } else {
            return;
        }
        messagesDiv.appendChild(createMessageBlock(storedChatRole(message.role), parts));
    });
}

// An inert document: nothing parsed into it runs or loads.
var referenceDecoder = document.implementation.createHTMLDocument('').createElement('textarea');

// Decodes character references only: a text area parses its content as text,
// so tags stay visible text.
function decodeCharacterReferences(text) {
    referenceDecoder.innerHTML = text;
    var decoded = referenceDecoder.value;
    referenceDecoder.textContent = '';
    return decoded;
}

// Drawing models: a reply is the service's markup, shown exactly as the live
// reply is; every other message is text.
function parseDalleChatHistory(data, messagesDiv, logo) {
    data.forEach(function (message) {
        hideWelcomeLogo(logo);
        if (!isPlainObject(message) || typeof message.content !== 'string') {
            return;
        }
        var block;
        if (message.role === 'assistant') {
            block = createContentBlock('');
            var paragraph = document.createElement('p');
            paragraph.innerHTML = sanitizeServiceMarkup(message.content);
            block.appendChild(paragraph);
        } else {
            block = createTextContentBlock(decodeCharacterReferences(message.content));
        }
        messagesDiv.appendChild(createMessageBlock(storedChatRole(message.role), [block]));
    });
}

// Google family: `parts` texts joined; the service writes line breaks as a
// backslash and the letter n.
function parseGoogleChatHistory(data, messagesDiv, logo) {
    hideWelcomeLogo(logo);
    data.forEach(function (message) {
        if (!isPlainObject(message) || !Array.isArray(message.parts)) {
            return;
        }
        var text = message.parts.map(function (part) {
            return isPlainObject(part) && typeof part.text === 'string' ? part.text : '';
        }).join('');
        var html = formatContent(text.split('\\n').join('\n'));
        var role = message.role === 'model' ? 'assistant' : 'user';
        messagesDiv.appendChild(createMessageBlock(role, [createContentBlock(html)]));
    });
}
