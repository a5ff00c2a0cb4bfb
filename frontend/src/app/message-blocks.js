// The message blocks of the list: header with its icon, content blocks,
// images and the row of copy and read-aloud buttons.

var USER_ICON = '<svg class="icon-sm" width="25" height="25" viewBox="0 0 24 24" fill="none" stroke="currentColor" ' +
    'stroke-width="2" stroke-linecap="round" stroke-linejoin="round" xmlns="http://www.w3.org/2000/svg">' +
    '<path d="M20 21v-2a4 4 0 0 0-4-4H8a4 4 0 0 0-4 4v2"></path><circle cx="12" cy="7" r="4"></circle></svg>';

var ASSISTANT_ICON = '<svg class="icon-sm" width="25" height="25" viewBox="0 0 41 41" fill="none" role="img" ' +
    'xmlns="http://www.w3.org/2000/svg"><text x="-9999" y="-9999">ChatGPT</text>' +
    '<path fill="currentColor" fill-rule="evenodd" d="M29.50 30.50A10.00 5.20 90 1 1 29.50 10.50A10.00 5.20 90 1 1 29.50 30.50ZM29.50 28.10A7.60 2.90 90 1 1 29.50 12.90A7.60 2.90 90 1 1 29.50 28.10ZM16.34 33.29A10.00 5.20 150 1 1 33.66 23.29A10.00 5.20 150 1 1 16.34 33.29ZM18.42 32.09A7.60 2.90 150 1 1 31.58 24.49A7.60 2.90 150 1 1 18.42 32.09ZM7.34 23.29A10.00 5.20 210 1 1 24.66 33.29A10.00 5.20 210 1 1 7.34 23.29ZM9.42 24.49A7.60 2.90 210 1 1 22.58 32.09A7.60 2.90 210 1 1 9.42 24.49ZM11.50 10.50A10.00 5.20 270 1 1 11.50 30.50A10.00 5.20 270 1 1 11.50 10.50ZM11.50 12.90A7.60 2.90 270 1 1 11.50 28.10A7.60 2.90 270 1 1 11.50 12.90ZM24.66 7.71A10.00 5.20 330 1 1 7.34 17.71A10.00 5.20 330 1 1 24.66 7.71ZM22.58 8.91A7.60 2.90 330 1 1 9.42 16.51A7.60 2.90 330 1 1 22.58 8.91ZM33.66 17.71A10.00 5.20 390 1 1 16.34 7.71A10.00 5.20 390 1 1 33.66 17.71ZM31.58 16.51A7.60 2.90 390 1 1 18.42 8.91A7.60 2.90 390 1 1 31.58 16.51ZM23.27 22.10L20.50 23.70L17.73 22.10L17.73 18.90L20.50 17.30L23.27 18.90Z"></path></svg>';

function createMessageHeader(role) {
    var header = document.createElement('div');
    header.setAttribute('style', 'margin-bottom: 10px');
    header.innerHTML = (role === 'user' ? USER_ICON : ASSISTANT_ICON) + '\u00a0' +
        '<span style="font-size: 1.2rem; font-weight:500"></span>';
    header.querySelector('span').textContent = role === 'user' ? 'you:' : 'ChatGPT:';
    return header;
}

// A content block holding trusted HTML (formatted text, or markup whose
// purpose is to be shown as markup).
function createContentBlock(html) {
    var block = document.createElement('div');
    block.setAttribute('style', 'padding:0 30px');
    block.innerHTML = html;
    return block;
}

// A content block holding one paragraph of plain text.
function createTextContentBlock(text) {
    var block = createContentBlock('');
    var paragraph = document.createElement('p');
    paragraph.textContent = text;
    block.appendChild(paragraph);
    return block;
}

function createMessageImage(source, style) {
    var image = document.createElement('img');
    image.className = 'img-fluid';
    image.src = source;
    if (style) {
        image.setAttribute('style', style);
    }
    return image;
}

function createButtonRow() {
    var row = document.createElement('div');
    row.className = 'btn-box';
    row.setAttribute('style', 'padding:0 30px');
    row.innerHTML = '<i class="bi bi-clipboard copy-button"></i>' +
        '<i class="bi bi-volume-down read-button" style="margin-left: 10px"></i>';
    return row;
}

// role: 'user', 'assistant', or null for a block without header and button row.
// parts: content blocks and images, in display order.
function createMessageBlock(role, parts) {
    var block = document.createElement('div');
    block.className = 'message';
    if (role) {
        block.appendChild(createMessageHeader(role));
    }
    parts.forEach(function (part) {
        block.appendChild(part);
    });
    if (role) {
        block.appendChild(createButtonRow());
    }
    return block;
}
