// The service session: the client id, the access key with its key store, and the service info
// with the notice, all started from the second DOMContentLoaded handler.
var PAGE_VERSION = '2.0.5';
// Kept byte for byte, "以" included: it is the text users have always seen.
var STORED_KEY_PLACEHOLDER = '当前密钥以保存，无需输入';

// A host method as a promise; without the host (a browser) every call fails the same way.
function callHost(type, method, args) {
    try {
        return Promise.resolve(window.host.controllers[type][method].apply(null, args || []));
    } catch (error) {
        return Promise.reject(error);
    }
}

// The dialog library's alert box. The text is shown as text: it can come from the service.
function showMessageBox(text) {
    var safe = $('<div>').text(String(text)).html();
    layui.use('layer', function () {
        layui.layer.alert(safe);
    });
}

// A value as the page shows it: nothing for null, "undefined" for a missing key.
function shownText(value) {
    return value === null ? '' : String(value);
}

function showStoredKeyState() {
    $('.token').val('').attr('placeholder', STORED_KEY_PLACEHOLDER).prop('disabled', true);
}

function startClientId() {
    UUID = localStorage.getItem('UUID');
    if (UUID !== null && UUID !== '') return;
    callHost('SessionsController', 'GetUUID').then(function (id) {
        localStorage.setItem('UUID', id);
        UUID = id;
    }, function (error) {
        console.error('Error from the host while making the client id:', error);
    });
}

function startKeyBoxes() {
    $('.token').on('input', function () {
        token = this.value;
    });
    var legacy = localStorage.getItem('token');
    if (legacy !== null) {
        // A key left in local storage by an earlier page: in use now, moved to the key store.
        if (token === '') {
            showStoredKeyState();
            token = legacy;
        }
        callHost('KeyStoreController', 'SaveKey', [legacy]).then(function () {
            localStorage.removeItem('token');
        }, function () { /* kept for the next start */ });
        return;
    }
    callHost('KeyStoreController', 'LoadKey').then(function (key) {
        if (typeof key === 'string' && key !== '' && token === '') {
            showStoredKeyState();
            token = key;
        }
    }, function () { /* no key in use */ });
}

function readReplyJson(response) {
    return response.json();
}

function onCancelSave() {
    fetch(marlinSettings.serviceBase + '/chat/delTokenCookie', { method: 'POST' })
        .then(readReplyJson)
        .then(function (reply) {
            if (reply && reply.code > 0) {
                return callHost('KeyStoreController', 'ForgetKey').then(function () {
                    showMessageBox('密钥取消保存成功，页面即将刷新');
                    location.reload();
                });
            }
            // Refused: say why, as a refused save does; the key stays.
            showMessageBox(reply ? reply.message : reply);
        })
        .catch(function (error) {
            showMessageBox('密钥取消保存失败');
            console.error(error);
        });
}

function onSaveToken() {
    fetch(marlinSettings.serviceBase + '/chat/setTokenCookie', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ token: token }),
    })
        .then(readReplyJson)
        .then(function (reply) {
            if (reply && reply.code > 0) {
                return callHost('KeyStoreController', 'SaveKey', [token]).then(function () {
                    showMessageBox('密钥保存成功');
                });
            }
            showMessageBox(reply ? reply.message : reply);
        })
        .catch(function (error) {
            showMessageBox('密钥保存失败');
            console.error(error);
        });
}

// Not awaited and without a failure path: a failure reaches the console as an unhandled rejection.
function requestServiceInfo() {
    fetch(marlinSettings.serviceBase + '/getInfo', { headers: { 'X-Request-ID': String(UUID) } })
        .then(readReplyJson)
        .then(function (info) {
            // The notice is markup from the service: shown through the same sanitiser as drawing replies.
            document.getElementById('modal-value').innerHTML = sanitizeServiceMarkup(shownText(info.state));
            $('#gpt4_num').text(shownText(info.gpt4));
            $('#gpt3_num').text(shownText(info.gpt3));
            $('#currentAppVersion').text(PAGE_VERSION);
            if (String(info.app_version) !== PAGE_VERSION) $('#version').text('有新版本，请前往官网下载更新');
        });
}

function showNotice() {
    new bootstrap.Modal(document.getElementById('announcementModal'), { keyboard: false }).show();
}

function startServiceSession() {
    startClientId();
    startKeyBoxes();
    $('.cancelSave').on('click', onCancelSave);
    $('.saveToken').on('click', onSaveToken);
    requestServiceInfo();
    showNotice();
}
