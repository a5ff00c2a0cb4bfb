// Copying a message's or a code block's text from its clipboard icon.

function showCopied(icon) {
    icon.classList.remove('bi-clipboard');
    icon.classList.add('bi-clipboard-check');
    setTimeout(function () {
        icon.classList.remove('bi-clipboard-check');
        icon.classList.add('bi-clipboard');
    }, 1000);
}

function copyToClipboard(text) {
    if (navigator.clipboard) {
        navigator.clipboard.writeText(text).then(function () {
            console.log('Async: Copying to clipboard was successful!');
        }, function (error) {
            console.error('Async: Could not copy text: ' + error);
        });
        return;
    }
    var area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.focus();
    area.select();
    try {
        var copied = document.execCommand('copy');
        console.log('Fallback: Copying text command was ' + (copied ? 'successful' : 'unsuccessful'));
    } catch (error) {
        console.error('Fallback: Oops, unable to copy', error);
    }
    document.body.removeChild(area);
}

document.addEventListener('click', function (event) {
    var icon = event.target;
    if (!(icon instanceof Element)) {
        return;
    }
    if (icon.classList.contains('copy-button')) {
        showCopied(icon);
        var block = icon.closest('.message');
        // The header holds no div, so the block's second div is its first content block.
        var content = block ? block.querySelectorAll('div')[1] : null;
        if (content && holdsPendingFormulas(content)) {
            typesetPendingWithin(content).then(function () {
                copyToClipboard(content.innerText);
            });
        } else {
            copyToClipboard(content ? content.innerText : '');
        }
    } else if (icon.classList.contains('copy-code-button')) {
        showCopied(icon);
        var container = icon.closest('.code-container');
        var pre = container ? container.querySelector('pre') : null;
        var code = pre ? pre.querySelector('code') : null;
        copyToClipboard(code ? code.innerText : '');
    }
});
