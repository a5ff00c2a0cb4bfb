// The dictation client: the dictation button streams the microphone to the
// speech service over the signed URL from the chat service, and the recognised
// text replaces the input box's text as it grows. Adds no page-wide name.
(function () {
    'use strict';

    var AUDIO_FORMAT = 'audio/L16;rate=16000';
    var COUNTDOWN_SECONDS = 60;

    var btnStatus = 'UNDEFINED';
    var btnControl = document.getElementById('yyButton');
    var inputBox = document.getElementById('autoresizingTextarea');
    var recorder = new RecorderManager('../dist');
    var iatWS = null;
    var resultText = '';
    var resultTextTemp = '';
    var countdownInterval = null;
    // One session at a time: set while the dictation URL is being fetched.
    var fetchingUrl = false;
    // Set when the user ended the session before the recorder had started.
    var stopRequested = false;

    function socketOpen(socket) {
        return Boolean(socket) && socket.readyState === 1;
    }

    function stopCountdown() {
        if (countdownInterval !== null) {
            clearInterval(countdownInterval);
            countdownInterval = null;
        }
    }

    function showMicrophone() {
        var icon = document.createElement('i');
        icon.className = 'bi bi-mic';
        btnControl.replaceChildren(icon);
    }

    function changeStatus(status) {
        btnStatus = status;
        // Only "OPEN" counts down; the label must not change under a later state.
        if (status !== 'OPEN') stopCountdown();
        if (status === 'CONNECTING') {
            btnControl.textContent = '建立连接中';
            resultText = '';
            resultTextTemp = '';
        } else if (status === 'CLOSING') {
            btnControl.textContent = '关闭连接中';
        } else if (status === 'CLOSED') {
            showMicrophone();
            btnControl.classList.remove('btn-primary');
        }
    }

    function showSecondsLeft(seconds) {
        btnControl.classList.add('btn-primary');
        btnControl.textContent = '识别中（' + seconds + 's）';
    }

    function startCountdown() {
        stopCountdown();
        var seconds = COUNTDOWN_SECONDS;
        showSecondsLeft(seconds);
        countdownInterval = setInterval(function () {
            seconds -= 1;
            if (seconds <= 0) {
                stopCountdown();
                recorder.stop();
            } else {
                showSecondsLeft(seconds);
            }
        }, 1000);
    }

    function toBase64(bytes) {
        var view = new Uint8Array(bytes);
        var text = '';
        for (var i = 0; i < view.length; i += 0x8000) {
            text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
        }
        return btoa(text);
    }

    function firstFrame(appId) {
        return {
            common: { app_id: appId },
            business: { language: 'zh_cn', domain: 'iat', accent: 'mandarin', vad_eos: 5000, dwa: 'wpgs' },
            data: { status: 0, format: AUDIO_FORMAT, encoding: 'raw' },
        };
    }

    function handleReply(socket, text) {
        var reply = JSON.parse(text);
        var data = reply.data;
        if (data) console.log(data.status);
        if (data && data.result) {
            var result = data.result;
            var piece = '';
            (result.ws || []).forEach(function (word) {
                piece += word.cw[0].w;
            });
            if (result.pgs) {
                if (result.pgs === 'apd') resultText = resultTextTemp;
                resultTextTemp = resultText + piece;
            } else {
                resultText = resultText + piece;
            }
            if (data.status === 0 || data.status === 1) inputBox.value = resultTextTemp || resultText || '';
        }
        if (reply.code === 0 && data && data.status === 2) socket.close();
        if (reply.code !== 0) {
            socket.close();
            console.error(text);
        }
    }

    function connect(reply) {
        var SocketType = window.WebSocket || window.MozWebSocket;
        if (!SocketType) {
            alert('浏览器不支持WebSocket');
            return;
        }
        var socket = new SocketType(reply.callUrl);
        iatWS = socket;
        stopRequested = false;
        changeStatus('CONNECTING');
        // Events of a socket that a newer session has replaced change nothing.
        var current = function () { return iatWS === socket; };
        socket.onopen = function () {
            if (!current()) return;
            recorder.start({ sampleRate: 16000, frameSize: 1280 });
            socket.send(JSON.stringify(firstFrame(reply.id)));
        };
        socket.onmessage = function (event) {
            if (current()) handleReply(socket, event.data);
        };
        socket.onerror = function (error) {
            if (!current()) return;
            console.error(error);
            recorder.stop();
            changeStatus('CLOSED');
        };
        socket.onclose = function () {
            if (!current()) return;
            recorder.stop();
            changeStatus('CLOSED');
        };
    }

    function startSession() {
        fetchingUrl = true;
        fetch(assembleAuthUrl)
            .then(function (response) {
                if (!response.ok) throw new Error('Network response was not ok ' + response.statusText);
                return response.json();
            })
            .then(connect)
            .catch(function (error) {
                console.error('There has been a problem with your fetch operation:', error);
            })
            .finally(function () {
                fetchingUrl = false;
            });
    }

    recorder.onStart = function () {
        // A recorder that comes up after its session was ended or closed is
        // stopped at once, so the button never counts down without a session.
        if (stopRequested || !socketOpen(iatWS) || btnStatus !== 'CONNECTING') {
            recorder.stop();
            if (!socketOpen(iatWS)) changeStatus('CLOSED');
            return;
        }
        changeStatus('OPEN');
        startCountdown();
    };

    recorder.onFrameRecorded = function (frame) {
        if (!socketOpen(iatWS)) return;
        iatWS.send(JSON.stringify({
            data: {
                status: frame.isLastFrame ? 2 : 1,
                format: AUDIO_FORMAT,
                encoding: 'raw',
                audio: toBase64(frame.frameBuffer),
            },
        }));
        if (frame.isLastFrame) changeStatus('CLOSING');
    };

    recorder.onStop = function () {
        stopCountdown();
    };

    btnControl.addEventListener('click', function () {
        if (btnStatus === 'UNDEFINED' || btnStatus === 'CLOSED') {
            if (!fetchingUrl) startSession();
        } else if (btnStatus === 'CONNECTING' || btnStatus === 'OPEN') {
            if (btnStatus === 'CONNECTING') stopRequested = true;
            send();
            recorder.stop();
        }
    });
})();
