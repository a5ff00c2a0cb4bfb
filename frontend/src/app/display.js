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

function loadChatHistory(selectedModel, chatMsg) {
    var parser = historyParserFor(selectedModel);
    // Keep the reader where they were (the browser clamps it to the new content).
    var scrollBox = document.getElementById('messages-box');
    var offset = scrollBox ? scrollBox.scrollTop : 0;
    clearTypeset(messages);
    while (messages.firstChild) {
        messages.removeChild(messages.firstChild);
    }
    if (parser && Array.isArray(chatMsg)) {
        parser(chatMsg, messages, logoBox);
    }
    if (scrollBox) {
        scrollBox.scrollTop = offset;
    }
    // Only the blocks shown now; formulas out of view are typeset as they come into it.
    typesetMath(Array.prototype.slice.call(messages.children));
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
