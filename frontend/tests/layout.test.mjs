// The page shell: head, style rules, both layouts, the model menu, the
// controls' state at load, the script order and the library-driven widgets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture } from './harness/page-fixture.mjs';

let fixture;
before(async () => { fixture = await startPageFixture(); });
after(async () => { await fixture.close(); });

test('head holds its entries in order in a standards-mode document', async () => {
    const { page } = await fixture.open();
    const head = await page.evaluate(() => ({
        mode: document.compatMode,
        lang: document.documentElement.getAttribute('lang'),
        children: [...document.head.children].slice(0, 10).map((el) => {
            if (el.tagName === 'META' && el.httpEquiv) return `meta http-equiv=${el.httpEquiv}`;
            if (el.tagName === 'META') return `meta ${el.getAttribute('charset') ? 'charset=' + el.getAttribute('charset') : el.getAttribute('name')}`;
            if (el.tagName === 'LINK') return `link ${el.getAttribute('rel')} ${el.getAttribute('href')}`;
            if (el.tagName === 'TITLE') return `title ${el.textContent}`;
            return el.tagName.toLowerCase();
        }),
        keywords: document.querySelector('meta[name=keywords]').content.split(','),
        viewport: document.querySelector('meta[name=viewport]').content,
    }));
    assert.equal(head.mode, 'CSS1Compat');
    assert.equal(head.lang, 'en');
    assert.deepEqual(head.children, [
        'meta charset=UTF-8', 'meta http-equiv=Content-Security-Policy', 'meta viewport', 'title Marlin',
        'link stylesheet public/css/default.min.css',
        'link stylesheet public/css/bootstrap5.min.css',
        'link stylesheet public/bootstrap-icons-1.11.3/font/bootstrap-icons.css',
        'meta keywords', 'meta description', 'style',
    ]);
    assert.equal(head.viewport, 'width=device-width, initial-scale=1');
    assert.equal(head.keywords.length, 3);
    assert.equal(head.keywords[1], 'Marlin');
});

test('page style rules stand in order, the 768px ones inside one media block', async () => {
    const { page } = await fixture.open();
    const rules = await page.evaluate(() => {
        const sheet = [...document.styleSheets].find((s) => s.ownerNode.tagName === 'STYLE');
        const out = [];
        for (const rule of sheet.cssRules) {
            if (rule.media) {
                for (const inner of rule.cssRules) out.push(`${rule.media.mediaText} ${inner.selectorText}`);
            } else {
                out.push(rule.selectorText);
            }
        }
        return out;
    });
    assert.deepEqual(rules, [
        '.hljs', '.Sidebar', '.chat', 'li', '.no-focus-border:focus', '#messages-box',
        '(min-width: 768px) .chat-inpt-box', '(min-width: 768px) #messages-box',
        '(min-width: 768px) #messages', '(min-width: 768px) .pc-img', '(min-width: 768px) a',
        '.message', '#clean', '.offcanvasColoumn', '.code-container', '.code-copy-box',
        '.chatMsgItem', '.dropdown-menu-style',
    ]);
});

// viewport width → what shows and how wide it is
const LAYOUTS = [
    { width: 767, navbar: true, sidebar: false, inputHalf: false, boxMaxVh: 70, listShare: 1, inputTop: '24px' },
    { width: 768, navbar: true, sidebar: false, inputHalf: true, boxMaxVh: 80, listShare: 0.7, inputTop: '24px' },
    { width: 991, navbar: true, sidebar: false, inputHalf: true, boxMaxVh: 80, listShare: 0.7, inputTop: '24px' },
    { width: 992, navbar: false, sidebar: true, inputHalf: true, boxMaxVh: 80, listShare: 0.7, inputTop: '8px' },
];
for (const layout of LAYOUTS) {
    test(`layout at ${layout.width}px`, async () => {
        const height = 800;
        const { page } = await fixture.open({ width: layout.width, height });
        const m = await page.evaluate(() => {
            const box = (sel) => document.querySelector(sel).getBoundingClientRect();
            const shown = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
            const chat = document.querySelector('.chat');
            return {
                navbar: shown('nav.navbar'),
                sidebar: shown('.Sidebar'),
                sidebarWidth: box('.Sidebar').width,
                chatWidth: box('.chat').width,
                rowWidth: chat.parentElement.getBoundingClientRect().width,
                inputWidth: box('.chat-inpt-box').width,
                inputParentWidth: (() => {
                    const parent = document.querySelector('.chat-inpt-box').parentElement;
                    const style = getComputedStyle(parent);
                    return parent.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
                })(),
                inputTop: getComputedStyle(document.querySelector('.chat-inpt-box')).marginTop,
                boxMax: getComputedStyle(document.getElementById('messages-box')).maxHeight,
                listWidth: box('#messages').width,
                areaWidth: box('#messages-box').width,
                linkColor: getComputedStyle(document.querySelector('a[href="/docs/"]')).color,
            };
        });
        assert.equal(m.navbar, layout.navbar);
        assert.equal(m.sidebar, layout.sidebar);
        if (layout.sidebar) {
            assert.ok(Math.abs(m.sidebarWidth - m.rowWidth * 2 / 12) < 1.5, `sidebar ${m.sidebarWidth} of ${m.rowWidth}`);
            assert.ok(Math.abs(m.chatWidth - m.rowWidth * 10 / 12) < 1.5);
        } else {
            assert.ok(Math.abs(m.chatWidth - m.rowWidth) < 1.5);
        }
        assert.equal(m.inputTop, layout.inputTop);
        if (layout.inputHalf) {
            assert.ok(Math.abs(m.inputWidth - m.inputParentWidth / 2) < 1.5, `input ${m.inputWidth} of ${m.inputParentWidth}`);
        } else {
            // The library's container: 540px from 576px up to the md width.
            assert.equal(m.inputWidth, 540);
        }
        assert.equal(m.boxMax, `${height * layout.boxMaxVh / 100}px`);
        assert.ok(Math.abs(m.listWidth - m.areaWidth * layout.listShare) < 1.5);
        assert.equal(m.linkColor === 'rgb(230, 232, 237)', layout.width >= 768);
    });
}

const MODELS = [
    ['ChatGPT 3.5', null, 'ChatGPT 3.5', '3'],
    ['ChatGPT 4o-mini', '3.5的升级版，3.5 < 4o-mini < 4', 'ChatGPT 4o-mini', '4m'],
    ['ChatGPT 4.0', '地表最强AI', 'ChatGPT 4.0', '4'],
    ['claude-3-5', 'Anthropic公司开发的人工智能大模型，能力比肩GPT4', 'claude-3-5', 'claude'],
    ['llama-3.1', 'Mate开源超强大模型', 'llama-3.1', 'llama'],
    ['DeepSeek', '回复速度快且强于GPT3.5的一款AI模型', 'DeepSeek', 'DeepSeek'],
    ['Google Gemini', '地表最强AI', 'Google Gemini', 'google'],
    ['Kimi', '国内热门人工智能大模型Kimi', 'Kimi', 'kimi'],
    ['阿里千问', '阿里巴巴旗下人工智能模型', '阿里千问', 'qwen'],
    ['GLM-4-Air', '智普旗下AI模型，超长上下文+高速回复', 'GLM-4-Air', 'glm'],
    ['讯飞星火4.0Ultra', '科大讯飞旗下人工智能模型', '讯飞星火4.0Ultra', 'spark'],
    ['零一万物yi-lightning', '国产第一ai大模型', '零一万物yi-lightning', 'yi'],
    ['Dall.e', 'ChatGPT作图AI', 'Dall.e', 'dalle'],
    ['Stable Diffusion作图', 'Stable Diffusion作图', 'Stable Diffusion', 'sd'],
    ['coze文生图', 'coze作图AI', 'coze文生图', 'cozeDrawing'],
];

test('model menu lists the fifteen entries in order, scrolling inside itself', async () => {
    const { page } = await fixture.open();
    const entries = await page.evaluate(() => [...document.querySelectorAll('.dropdown-menu .dropdown-item')].map((a) => [
        a.querySelector('strong').textContent,
        a.querySelector('p') ? a.querySelector('p').textContent : null,
        a.dataset.title,
        a.dataset.value,
        a.getAttribute('href'),
        getComputedStyle(a.querySelector('strong')).fontWeight,
    ]));
    assert.deepEqual(entries.map((e) => e.slice(0, 4)), MODELS);
    for (const entry of entries) {
        assert.equal(entry[4], '#');
        assert.ok(Number(entry[5]) >= 600, 'name in bold');
    }
    await page.click('#dropdownMenuButton');
    await page.waitForSelector('.dropdown-menu.show');
    const menu = await page.evaluate(() => {
        const list = document.querySelector('.dropdown-menu');
        list.scrollTop = 200;
        return { height: list.getBoundingClientRect().height, scrollTop: list.scrollTop, pageScroll: window.scrollY,
            overflow: getComputedStyle(list).overflowY };
    });
    assert.ok(menu.height <= 500.5, `menu height ${menu.height}`);
    assert.equal(menu.overflow, 'auto');
    assert.ok(menu.scrollTop > 0, 'the list scrolls inside itself');
    assert.equal(menu.pageScroll, 0);
    await page.click('h3.text-center');
    await page.waitForSelector('.dropdown-menu:not(.show)', { state: 'attached' });
});

test('every control starts in its load state', async () => {
    const { page } = await fixture.open();
    const state = await page.evaluate(() => {
        const el = (id) => document.getElementById(id);
        const shown = (node) => getComputedStyle(node).display !== 'none';
        const input = el('autoresizingTextarea');
        return {
            buttonText: el('dropdownMenuButton').textContent.trim(),
            buttonArrow: !!el('dropdownMenuButton').querySelector('svg.bi-arrow-down-circle-fill'),
            stopShown: shown(el('stop')),
            stopText: el('stop').textContent,
            imageButtonShown: shown(el('uploadButton')),
            fileButtonShown: shown(el('uploadFileButton')),
            sendEnabled: !el('sendButton').disabled,
            micIcon: el('yyButton').querySelector('i').className,
            messages: el('messages').childElementCount,
            logoShown: shown(el('logo-box')),
            hiddenFields: [el('imgBase').type, el('imgBase').value, el('fileContent').type, el('fileContent').value],
            pickers: [el('file').files.length, el('file2').files.length, el('file').accept, el('file2').accept],
            tokens: [...document.querySelectorAll('input.token')].map((t) => [t.type, t.value, t.placeholder, t.disabled]),
            saveButtons: [...document.querySelectorAll('.saveToken')].map((b) => b.textContent),
            cancelButtons: [...document.querySelectorAll('.cancelSave')].map((b) => b.textContent),
            emptySpans: ['userNum', 'userNum2', 'gpt3_num', 'gpt4_num', 'currentAppVersion', 'version', 'chatMsgBox', 'modal-value']
                .map((id) => el(id).innerHTML),
            versionLine: el('currentAppVersion').parentElement.firstChild.textContent.trim(),
            placeholder: input.placeholder,
            value: input.value,
            inputHeight: input.getBoundingClientRect().height,
            inputMinHeight: parseFloat(getComputedStyle(input).minHeight),
            inputScrolls: input.scrollHeight > input.clientHeight,
            drawers: ['offcanvasSidebar', 'offcanvasNavbar'].map((id) => el(id).classList.contains('show')),
            modalShown: el('announcementModal').classList.contains('show'),
            audio: [el('audio-output').controls, el('audio-output').getAttribute('src'), el('audio-output').getBoundingClientRect().height],
            labels: ['offcanvasNavbarLabel', 'offcanvasSidebarLabel', 'modalLabel'].map((id) => el(id).textContent),
            historyClose: !!el('offcanvasNavbar').querySelector('.btn-close'),
        };
    });
    assert.equal(state.buttonText, 'ChatGPT 3.5');
    assert.ok(state.buttonArrow);
    assert.equal(state.stopShown, false);
    assert.equal(state.stopText, '停止');
    assert.equal(state.imageButtonShown, false);
    assert.equal(state.fileButtonShown, true);
    assert.ok(state.sendEnabled);
    assert.equal(state.micIcon, 'bi bi-mic');
    assert.equal(state.messages, 0);
    assert.ok(state.logoShown);
    assert.deepEqual(state.hiddenFields, ['hidden', '', 'hidden', '']);
    assert.deepEqual(state.pickers, [0, 0, '', '']);
    assert.deepEqual(state.tokens, [['password', '', '请输入GPT密钥', false], ['password', '', '请输入GPT密钥', false]]);
    assert.deepEqual(state.saveButtons, ['保存密钥', '保存密钥']);
    assert.deepEqual(state.cancelButtons, ['取消保存', '取消保存']);
    assert.deepEqual(state.emptySpans, ['', '', '', '', '', '', '', '']);
    assert.equal(state.versionLine, '当前版本：v');
    assert.equal(state.placeholder, 'Enter your message');
    assert.equal(state.value, '');
    assert.ok(Math.abs(state.inputHeight - state.inputMinHeight) < 1, 'one line high: the library minimum wins over 1rem');
    assert.equal(state.inputScrolls, false);
    assert.deepEqual(state.drawers, [false, false]);
    assert.equal(state.modalShown, false);
    assert.deepEqual(state.audio, [false, null, 0]);
    assert.deepEqual(state.labels, ['历史聊天记录', 'Menu', '公告标题']);
    assert.equal(state.historyClose, false);
});

test('the input box never shows taller than 6.5rem', async () => {
    const { page } = await fixture.open();
    const height = await page.evaluate(() => {
        const box = document.getElementById('autoresizingTextarea');
        box.style.height = '500px';
        return box.getBoundingClientRect().height;
    });
    assert.equal(height, 6.5 * 16);
});

test('scripts load in order, the typesetter async after its configuration', async () => {
    const { page } = await fixture.open();
    const scripts = await page.evaluate(() => [...document.body.querySelectorAll(':scope > script')]
        .map((s) => `${s.getAttribute('src')}${s.async ? ' async' : ''}${s.id ? ' #' + s.id : ''}`));
    assert.deepEqual(scripts, [
        'public/js/jquery-3.5.1.slim.min.js',
        'public/js/bootstrap.bundle.min.js',
        'public/js/highlight.min.js',
        'public/js/markdown-it.min.js',
        'public/js/markdown-it-mathjax.min.js',
        'app/typesetter.js',
        'public/MathJax/tex-mml-chtml.js async #MathJax-script',
        'public/layui/layui.js',
        'public/js/purify.min.js',
        'app/settings.js',
        'app/state.js',
        'app/store.js',
        'app/markdown.js',
        'app/message-blocks.js',
        'app/copying.js',
        'app/service-markup.js',
        'app/content-links.js',
        'app/live-reply.js',
        'app/exchange.js',
        'app/display.js',
        'app/attachments.js',
        'app/speech.js',
        'app/conversations.js',
        'app/session.js',
        'app/startup.js',
        'app/online-users.js',
        'app/stats-loader.js',
        'app/dictation-endpoint.js',
        'dist/index.umd.js',
        'public/js/xf.js',
    ]);
    const globals = await page.evaluate(() => [typeof jQuery, typeof bootstrap, typeof hljs, typeof markdownit,
        typeof markdownitMathjax, typeof layui, typeof assembleAuthUrl, typeof RecorderManager]);
    assert.deepEqual(globals, ['function', 'object', 'object', 'function', 'function', 'object', 'string', 'function']);
    assert.equal(await page.evaluate(() => assembleAuthUrl), 'http://127.0.0.1:9/chat/assembleAuthUrl');
});

test('drawers, the model menu and the notice modal work through their markup', async () => {
    const { page } = await fixture.open({ width: 800, height: 868 });
    await page.click('.navbar-toggler');
    await page.waitForSelector('#offcanvasSidebar.show');
    await page.waitForFunction(() => !document.querySelector('#offcanvasSidebar').classList.contains('showing'));
    await page.click('#offcanvasSidebar .btn-close');
    await page.waitForSelector('#offcanvasSidebar.show', { state: 'detached' });

    await page.click('#getChatMsgBtn');
    await page.waitForSelector('#offcanvasNavbar.show');
    await page.waitForFunction(() => !document.querySelector('#offcanvasNavbar').classList.contains('showing'));
    await page.keyboard.press('Escape');
    await page.waitForSelector('#offcanvasNavbar.show', { state: 'detached' });

    await page.evaluate(() => new bootstrap.Modal(document.getElementById('announcementModal')).show());
    await page.waitForSelector('#announcementModal.show');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('announcementModal')).opacity === '1');
    await page.click('#announcementModal .modal-footer button');
    await page.waitForSelector('#announcementModal', { state: 'hidden' });
});

test('the menu drawer stays open past 992px and its key box hides', async () => {
    const { page } = await fixture.open({ width: 800, height: 868 });
    await page.click('.navbar-toggler');
    await page.waitForSelector('#offcanvasSidebar.show');
    await page.setViewportSize({ width: 1200, height: 868 });
    const state = await page.evaluate(() => ({
        open: document.getElementById('offcanvasSidebar').classList.contains('show'),
        keyBox: getComputedStyle(document.querySelector('#offcanvasSidebar li.d-lg-none')).display,
    }));
    assert.deepEqual(state, { open: true, keyBox: 'none' });
});

test('statistics: none configured inserts nothing; a configured service is inserted first', async () => {
    const plain = await fixture.open();
    // The typesetter adds the components it loads itself (its safe mode) to the head; they are not counted.
    const first = await plain.page.evaluate(() => [...document.querySelectorAll('script')]
        .find((s) => !s.src.includes('/public/MathJax/')).getAttribute('src'));
    assert.equal(first, 'public/js/jquery-3.5.1.slim.min.js');

    const context = await fixture.browser.newContext();
    await context.route('**/app/settings.js', (route) => route.fulfill({
        contentType: 'text/javascript',
        body: 'var marlinSettings = {serviceBase: "http://127.0.0.1:9", statistics: ' +
            '{scriptUrl: "http://marlin.localhost/stats.js?site=abc", queueName: "_statsq"}};',
    }));
    await context.route('**/stats.js*', (route) => route.fulfill({ status: 404, body: '' }));
    const page = await context.newPage();
    await page.goto('http://marlin.localhost/');
    // A statistics script that fails to load holds up nothing.
    await page.waitForFunction(() => typeof db === 'object');
    const inserted = await page.evaluate(() => ({
        first: [...document.querySelectorAll('script')].find((s) => !s.src.includes('/public/MathJax/')).src,
        async: [...document.querySelectorAll('script')].find((s) => !s.src.includes('/public/MathJax/')).async,
        queue: Array.isArray(window._statsq),
        db: typeof db,
    }));
    await context.close();
    assert.deepEqual(inserted, { first: 'http://marlin.localhost/stats.js?site=abc', async: true, queue: true, db: 'object' });
});

test('footer links carry the filing settings', async () => {
    const { page } = await fixture.open();
    const links = await page.evaluate(() => [...document.querySelectorAll('.d-block.mt-2 a')]
        .map((a) => [a.getAttribute('target'), a.style.color, a.style.fontSize, a.href.startsWith('https://')]));
    assert.deepEqual(links, [['_blank', 'rgb(204, 204, 204)', '0.8rem', true], [null, 'rgb(204, 204, 204)', '0.8rem', true]]);
});
