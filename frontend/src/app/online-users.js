// The online-user count: one socket per load, opened while the page is parsed, never reopened.
// Its scheme follows the service base (ws for http, wss for https).
var ws = new WebSocket(marlinSettings.socketBase + '/wss');
ws.onmessage = function (event) {
    console.log(event.data);
    var data = JSON.parse(event.data);
    if (data.userNum === undefined) return;
    var count = data.userNum === null ? '' : String(data.userNum);
    $('#userNum').text(count);
    $('#userNum2').text(count);
};
