// Lint rules for the page, the recorder, the tools, the benches and the page tests.
// Run with `npm run lint` in frontend/.
import js from '@eslint/js';
import globals from 'globals';

// The library scripts the page loads before its own (src/index.html).
const libraryGlobals = {
    $: 'readonly',
    bootstrap: 'readonly',
    DOMPurify: 'readonly',
    hljs: 'readonly',
    layui: 'readonly',
    markdownit: 'readonly',
    markdownitMathjax: 'readonly',
    MathJax: 'readonly',
    RecorderManager: 'readonly',
};

// What the page's classic scripts share with each other: one file declares a
// name, later ones use it. Listed by hand so that a misspelt name is still
// undefined; a file that starts sharing a name adds it here. `marlinSettings`
// comes from the settings.js the build writes.
const pageState = [
    'currentSelection', 'db', 'exchangeInProgress', 'NowconversationId', 'token', 'UUID',
];
const pageNames = [
    'marlinSettings', 'logoBox', 'messages',
    // store.js
    'addConversation', 'deleteConversation', 'eachConversationByModelName', 'getConversationsByModelName',
    'hasConversationWithModelName', 'openConversationStore', 'readConversation', 'updateConversation',
    // typesetter.js, markdown.js, message-blocks.js, copying.js, service-markup.js
    'holdsPendingFormulas', 'isInPageAddress', 'isTypesetFormula', 'reportTypesetFailure',
    'adoptTypesetFormulas', 'clearTypeset', 'createButtonRow', 'createContentBlock', 'createMessageBlock',
    'createMessageHeader', 'createMessageImage', 'createTextContentBlock', 'findFormulas', 'fontKey',
    'formatContent', 'sanitizeServiceMarkup', 'typesetMath', 'typesetPendingWithin', 'typesetWhenNear',
    // live-reply.js
    'LiveReply',
    // exchange.js
    'dropAttachments', 'errorText',
    // display.js
    'isPlainObject', 'loadChatHistory',
    // conversations.js
    'bindModelMenu', 'onNewChatControl', 'onNewChatMenuEntry', 'restoreLastModel', 'showHistoryList',
    // session.js
    'startServiceSession',
    // dictation-endpoint.js, read by the dictation client in public/js
    'assembleAuthUrl',
];

function asGlobals(names, access) {
    return Object.fromEntries(names.map((name) => [name, access]));
}

const pageGlobals = { ...asGlobals(pageNames, 'readonly'), ...asGlobals(pageState, 'writable') };
const shared = [...pageNames, ...pageState];

// Page names that only the page tests and the window benchmark's probe reach
// (besides the shared ones); they may set any page name to stage a case.
const reachedFromOutside = [
    'copyToClipboard', 'getConversationId', 'messagesBox', 'newChat', 'parseGPTChatHistory', 'sendButton',
    'textarea', 'userInput', 'ws',
];
const harnessGlobals = asGlobals([...shared, ...reachedFromOutside], 'writable');

// A shared name that a file declares is used by other files, which one file's
// lint cannot see: it is marked used, so no-unused-vars still reports the rest.
const pagePlugin = {
    rules: {
        'shared-names-used': {
            meta: { type: 'problem', schema: [] },
            create(context) {
                return {
                    Program(node) {
                        for (const name of shared) context.sourceCode.markVariableAsUsed(name, node);
                    },
                };
            },
        },
    },
};

export default [
    { ignores: ['src/public/**', 'dist/**', 'node_modules/**'] },
    js.configs.recommended,
    {
        // Classic scripts: every top-level name is a page-wide global. Each file
        // declares some of the shared names itself, which is no redeclaration.
        files: ['src/app/**/*.js'],
        plugins: { page: pagePlugin },
        languageOptions: {
            sourceType: 'script',
            globals: { ...globals.browser, ...libraryGlobals, ...pageGlobals },
        },
        rules: {
            'no-redeclare': ['error', { builtinGlobals: false }],
            'page/shared-names-used': 'error',
        },
    },
    {
        files: ['recorder/**/*.mjs'],
        languageOptions: { globals: { ...globals.browser } },
    },
    {
        files: ['recorder/worker-entry.mjs'],
        languageOptions: { globals: { ...globals.worker } },
    },
    {
        files: ['recorder/worklet-entry.mjs'],
        languageOptions: { globals: { ...globals.audioWorklet } },
    },
    {
        files: ['tools/**/*.mjs'],
        languageOptions: { globals: { ...globals.node } },
    },
    {
        // Node programs whose functions also run inside the page (page.evaluate).
        files: ['bench/**/*.mjs', 'tests/**/*.mjs'],
        languageOptions: {
            globals: {
                ...globals.node, ...globals.browser, ...libraryGlobals, ...harnessGlobals,
            },
        },
    },
    {
        // Added to a copy of the page by the window benchmark.
        files: ['bench/**/*.js'],
        languageOptions: {
            sourceType: 'script',
            globals: { ...globals.browser, ...libraryGlobals, ...harnessGlobals },
        },
    },
];
