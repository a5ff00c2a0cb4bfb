// Reply formatting, typesetting, message blocks and the copy icons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, openWithTypesetterHeld } from './harness/page-fixture.mjs';

let fixture;
let shared;
before(async () => {
    fixture = await startPageFixture();
    shared = await fixture.open();
});
after(async () => { await fixture.close(); });

const format = (text) => shared.page.evaluate((t) => formatContent(t), text);

// [case, input, fragments that must appear, fragments that must not]
const FORMAT_CASES = [
    ['lower-case \\u003c escapes become text brackets', 'a \\u003cb\\u003e bold', ['&lt;b&gt;'], ['<b>']],
    ['upper-case \\u003C forms stay as written', 'a \\u003Cb\\u003E', ['\\u003Cb\\u003E'], ['&lt;b']],
    ['\\[ \\] become display maths', 'see \\[x^2\\]', ['\\[x^2\\]'], []],
    ['\\( \\) become inline maths', 'see \\(y\\) here', ['\\(y\\)'], []],
    ['a $$ block over three lines is one display formula', '$$\na+b\n$$', ['\\[\na+b\n\\]'], ['<br>']],
    ['a single line break becomes a line-break element', 'one\ntwo', ['one<br>\ntwo'], []],
    ['raw HTML is shown as text', '<script>alert(1)</script>', ['&lt;script&gt;'], ['<script>']],
    ['no automatic links', 'see https://example.org', ['see https://example.org'], ['<a']],
    ['a fence with a known language is highlighted in a container',
        '```python\ndef f():\n    return 1\n```',
        ['<pre><code class="language-python"><div class="code-container"><pre class="hljs"><code><span class="hljs-keyword">def</span>',
            '</code></pre><i class="bi bi-clipboard copy-code-button code-copy-box"></i></div>'], []],
    ['the language word is known in any letter case', '```PYTHON\nimport os\n```', ['<span class="hljs-keyword">import</span>'], []],
    ['an unknown language word gives escaped code in the same container',
        '```nosuchlang\na < b && "c"\n```',
        ['<pre><code class="language-nosuchlang"><div class="code-container"><pre class="hljs"><code>a &lt; b &amp;&amp; &quot;c&quot;\n</code></pre><i class="bi bi-clipboard copy-code-button code-copy-box"></i></div>'],
        ['hljs-']],
    ['a fence without info string carries no class',
        '```\nplain\n```', ['<pre><code><div class="code-container"><pre class="hljs"><code>plain\n</code></pre>'], ['language-']],
    ['indented code has no container', 'text\n\n    indented code\n', ['<pre><code>indented code\n</code></pre>'], ['code-container']],
    ['inline code has no container', 'use `x < y` now', ['<code>x &lt; y</code>'], ['code-container']],
    ['delimiters are replaced inside code too', '```\n\\(a\\) \\[b\\]\n```', ['$a$ $$b$$'], ['\\(']],
];

for (const [name, input, present, absent] of FORMAT_CASES) {
    test(`formatContent: ${name}`, async () => {
        const html = await format(input);
        for (const fragment of present) assert.ok(html.includes(fragment), `${JSON.stringify(fragment)} in ${html}`);
        for (const fragment of absent) assert.ok(!html.includes(fragment), `no ${JSON.stringify(fragment)} in ${html}`);
    });
}

test('formatContent accepts any value as text', async () => {
    assert.equal(await shared.page.evaluate(() => formatContent(42)), '<p>42</p>\n');
});

// Shows a reply the way the exchange does: formatted, in a message block, then typeset.
async function showReply(page, text) {
    await page.evaluate((t) => {
        const block = createMessageBlock('assistant', [createContentBlock(formatContent(t))]);
        document.getElementById('messages').appendChild(block);
        typesetMath();
    }, text);
}

test('formulas are typeset: display on a line of its own, inline in the text, dollar prices too', async () => {
    const { page } = await fixture.open();
    await page.waitForFunction(() => window.MathJax && MathJax.startup && MathJax.startup.promise);
    await showReply(page, 'display \\[x^2\\] and inline \\(y\\) costs $5 and $6\n\n```\n\\(not maths\\)\n```');
    await page.waitForFunction(() => document.querySelectorAll('#messages mjx-container').length >= 3);
    const containers = await page.evaluate(() => [...document.querySelectorAll('#messages mjx-container')]
        .map((c) => c.getAttribute('display') === 'true'));
    assert.deepEqual(containers, [true, false, false], 'display, inline, and the text between the two prices');
    const codeText = await page.evaluate(() => document.querySelector('#messages pre.hljs code').textContent);
    assert.equal(codeText, '$not maths$\n', 'code itself is never typeset');
});

test('the message block has its fixed shape', async () => {
    const shape = await shared.page.evaluate(() => {
        const describe = (block) => [...block.children].map((child) => `${child.tagName.toLowerCase()}${child.className ? '.' + child.className : ''}[${child.getAttribute('style') || ''}]`);
        const user = createMessageBlock('user', [createTextContentBlock('<b>q</b>'), createMessageImage('data:image/png;base64,AA==', 'margin-bottom: 20px')]);
        const bare = createMessageBlock(null, [createContentBlock('<p>x</p>')]);
        return {
            user: describe(user),
            label: user.querySelector('span').textContent,
            headerStyle: user.firstElementChild.querySelector('span').getAttribute('style'),
            headerText: user.firstElementChild.textContent,
            icon: user.querySelector('svg').getAttribute('class') + ' ' + user.querySelector('svg').getAttribute('width'),
            paragraph: user.querySelectorAll('div')[1].innerHTML,
            buttons: [...user.querySelector('.btn-box').children].map((i) => `${i.className}|${i.getAttribute('style') || ''}`),
            assistantLabel: createMessageBlock('assistant', []).querySelector('span').textContent,
            assistantIcon: createMessageBlock('assistant', []).querySelector('svg text').textContent,
            bare: describe(bare),
        };
    });
    assert.deepEqual(shape.user, [
        'div[margin-bottom: 10px]', 'div[padding:0 30px]', 'img.img-fluid[margin-bottom: 20px]', 'div.btn-box[padding:0 30px]',
    ]);
    assert.equal(shape.label, 'you:');
    assert.equal(shape.headerStyle, 'font-size: 1.2rem; font-weight:500');
    assert.equal(shape.headerText, '\u00a0you:');
    assert.equal(shape.icon, 'icon-sm 25');
    assert.equal(shape.paragraph, '<p>&lt;b&gt;q&lt;/b&gt;</p>');
    assert.deepEqual(shape.buttons, ['bi bi-clipboard copy-button|', 'bi bi-volume-down read-button|margin-left: 10px']);
    assert.equal(shape.assistantLabel, 'ChatGPT:');
    assert.equal(shape.assistantIcon, 'ChatGPT');
    assert.deepEqual(shape.bare, ['div[padding:0 30px]']);
});

// Polls from the test side: the page's own timers are under the test's clock.
async function clipboardHolds(page, expected) {
    for (let i = 0; i < 100; i++) {
        const text = await page.evaluate(() => navigator.clipboard.readText());
        if (typeof expected === 'function' ? expected(text) : text === expected) return text;
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error(`the clipboard never held ${expected}`);
}

test('copy icons copy their message or their code block and restore after 1000ms', async () => {
    const { page, context } = await fixture.open();
    // The page's clock moves only when the test moves it, however slow the machine.
    await page.clock.install();
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60000));
    await page.evaluate(() => {
        logoBox.style.display = 'none'; // as the exchange does when it shows messages
        const list = document.getElementById('messages');
        list.appendChild(createMessageBlock('user', [createTextContentBlock('file text\nthe question')]));
        list.appendChild(createMessageBlock('assistant', [createContentBlock(formatContent('Reply **bold**\n\n```js\nlet a = 1;\n```\n\n```\nsecond\n```'))]));
    });

    await page.click('#messages .message:nth-child(1) .copy-button');
    assert.ok((await page.getAttribute('#messages .message:nth-child(1) .copy-button', 'class')).includes('bi-clipboard-check'));
    // The rendered text: the paragraph shows its line feed as a blank.
    assert.equal(await clipboardHolds(page, (text) => text !== ''), 'file text the question');

    await page.click('#messages .message:nth-child(2) .copy-button');
    const reply = await clipboardHolds(page, (text) => text.startsWith('Reply'));
    assert.ok(reply.startsWith('Reply bold'));
    assert.ok(!reply.includes('ChatGPT:'));

    const codeIcons = await page.$$('.copy-code-button');
    assert.equal(codeIcons.length, 2);
    await codeIcons[1].click();
    await clipboardHolds(page, 'second\n');
    await codeIcons[0].click();
    await clipboardHolds(page, 'let a = 1;\n');

    // A second click half a second later: the plain icon returns 1000ms after the first.
    const icon = page.locator('#messages .message:nth-child(1) .copy-button');
    await page.clock.runFor(1000);
    assert.equal(await icon.getAttribute('class'), 'bi copy-button bi-clipboard');
    await icon.click();
    await page.clock.runFor(500);
    await icon.click();
    assert.ok((await icon.getAttribute('class')).includes('bi-clipboard-check'));
    await page.clock.runFor(500);
    assert.equal(await icon.getAttribute('class'), 'bi copy-button bi-clipboard');
    await context.close();
});

test('copying without the asynchronous clipboard falls back to the copy command', async () => {
    const { page, consoleLines } = await fixture.open();
    await page.evaluate(() => {
        Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
        copyToClipboard('fallback text');
    });
    const line = consoleLines.find((l) => l.text.startsWith('Fallback: Copying text command was '));
    assert.ok(line, consoleLines.map((l) => l.text).join('\n'));
    assert.equal(await page.evaluate(() => document.querySelectorAll('body > textarea').length), 0, 'the helper text area is removed');
});

test('a typesetting step before the typesetter has loaded does nothing, and its first pass covers the page', async () => {
    const { context, page, errors, release } = await openWithTypesetterHeld(fixture.browser);
    const early = await page.evaluate(() => {
        document.getElementById('messages').appendChild(
            createMessageBlock('assistant', [createContentBlock(formatContent('early \\(a+b\\)'))]));
        typesetMath();
        return typeof MathJax.typesetPromise;
    });
    assert.equal(early, 'undefined', 'the typesetter had not loaded');
    release();
    await page.waitForSelector('#messages mjx-container');
    await context.close();
    assert.deepEqual(errors, []);
});

test('service markup keeps images and formatting and drops what could run', async () => {
    const cases = await shared.page.evaluate(() => [
        '<p><b>done</b></p><img class="pc-img" src="data:image/png;base64,AAAA" alt="a cat">',
        '<img src="x.png" onerror="window.hit=1">',
        '<script>window.hit=1</script><a href="javascript:window.hit=1">link</a>',
        '<iframe src="http://127.0.0.1:9/"></iframe><object data="x"></object><embed src="x">',
        '<svg><script>window.hit=1</script><circle r="1"></circle></svg>',
    ].map((html) => sanitizeServiceMarkup(html)));
    assert.equal(cases[0], '<p><b>done</b></p><img class="pc-img" src="data:image/png;base64,AAAA" alt="a cat">');
    assert.equal(cases[1], '<img src="x.png">');
    assert.equal(cases[2], '<a>link</a>');
    assert.equal(cases[3], '');
    assert.ok(!cases[4].includes('script') && cases[4].includes('circle'));
});
