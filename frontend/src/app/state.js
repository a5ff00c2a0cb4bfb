// Page-wide state shared by the store, the exchange and the displays.
var logoBox = document.getElementById('logo-box');
var messages = document.getElementById('messages');
var currentSelection = { value: '3', title: 'ChatGPT 3.5' };
var token = '';
var UUID = '';
var db;
var NowconversationId = null;
// True from the moment a question is sent until its exchange is over.
var exchangeInProgress = false;
