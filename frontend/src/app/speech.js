// Speech playback: the read-aloud icon of a message block sends the block's
// first paragraph to the chat service and plays the sound it returns.

var SPEECH_FAILED_TEXT = '填写正确的密钥后使用';

// Only the latest click's sound plays, even if an earlier one arrives later.
var speechRequestNumber = 0;
// The object URL behind the audio element's current source, released when replaced.
var currentSoundUrl = null;

function isReadAloudIcon(element) {
    return element.classList.contains('read-button') ||
        (element.parentElement !== null && element.parentElement.classList.contains('read-button'));
}

function playSound(sound) {
    var audio = document.getElementById('audio-output');
    var url = URL.createObjectURL(sound);
    audio.src = url;
    if (currentSoundUrl) {
        URL.revokeObjectURL(currentSoundUrl);
    }
    currentSoundUrl = url;
    var started = audio.play();
    if (started && typeof started.catch === 'function') {
        started.catch(function (error) {
            console.error('The sound could not be played: ' + errorText(error));
        });
    }
}

function readAloud(icon) {
    var block = icon.closest('.message');
    var paragraph = block ? block.querySelector('p') : null;
    if (!paragraph) {
        return;
    }
    var request = ++speechRequestNumber;
    // Formulas still out of view are typeset first, so the rendered text is read.
    typesetPendingWithin(paragraph).then(function () {
        return fetch(marlinSettings.serviceBase + '/chat/tts', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ text: paragraph.innerText, token: token }),
            credentials: 'omit'
        });
    }).then(function (response) {
        if (!response.ok) {
            throw new Error('The speech service answered ' + response.status);
        }
        return response.blob();
    }).then(function (sound) {
        if (request === speechRequestNumber) {
            playSound(sound);
        }
    }).catch(function (error) {
        console.error('Speech playback failed: ' + errorText(error));
        alert(SPEECH_FAILED_TEXT);
    });
}

document.addEventListener('click', function (event) {
    var target = event.target;
    if (target instanceof Element && isReadAloudIcon(target)) {
        readAloud(target);
    }
});
