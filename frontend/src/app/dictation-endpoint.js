// Where the dictation client asks the chat service for a signed dictation URL.
var assembleAuthUrl = window.marlinSettings.serviceBase + '/chat/assembleAuthUrl';
