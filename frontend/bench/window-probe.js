// Added to a copy of the real page for the window benchmark only (never to the
// served page). It asks the benchmark's loopback server what to do, shows a
// stored conversation the way a user opens one from the history drawer, sends
// one question, watches the streamed reply and reports what it saw. The same
// script runs in the desktop window and in a Chromium app window, so both are
// measured the same way.
(function () {
    var CONTROL = 'http://127.0.0.1:28820';
    // A timer this often sees every stretch the main thread did not yield.
    var STALL_TICK_MS = 5;

    var sleep = function (ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); };
    var frame = function () { return new Promise(function (resolve) { requestAnimationFrame(function () { resolve(); }); }); };
    var twoFrames = function () { return frame().then(frame); };

    async function until(test, ms, step) {
        for (var waited = 0; waited < ms; waited += step || 50) {
            if (test()) return true;
            await sleep(step || 50);
        }
        return test();
    }

    // Plain POSTs (no custom headers) need no preflight; the answer is the server's go-ahead.
    async function report(event, body) {
        var answer = await fetch(CONTROL + '/report?event=' + event, { method: 'POST', body: JSON.stringify(body || {}) });
        return answer.text();
    }

    // The longest gap between ticks of a short timer: the longest the main
    // thread was busy without yielding, to within a tick. WebKit has no
    // long-task entries, so both windows are measured this way.
    var stall = { last: 0, longest: 0, timer: 0 };
    function startStallWatch() {
        stall.last = performance.now();
        stall.longest = 0;
        clearInterval(stall.timer);
        stall.timer = setInterval(function () {
            var now = performance.now();
            stall.longest = Math.max(stall.longest, now - stall.last - STALL_TICK_MS);
            stall.last = now;
        }, STALL_TICK_MS);
    }

    // Chromium's own long-task entries, where there are any, as a check on the timer.
    var longTasks = [];
    if (window.PerformanceObserver && (PerformanceObserver.supportedEntryTypes || []).indexOf('longtask') >= 0) {
        new PerformanceObserver(function (list) {
            list.getEntries().forEach(function (entry) { longTasks.push(entry.duration); });
        }).observe({ type: 'longtask', buffered: false });
    }
    var longestTask = function () { return longTasks.length ? Math.max.apply(null, longTasks) : null; };

    // The notice opens over the page at every start; closed the way a user does.
    async function closeNotice() {
        await until(function () { return document.querySelector('#announcementModal.show'); }, 10000);
        var shown = document.querySelector('#announcementModal.show');
        if (!shown) return;
        // The library ignores a close while the modal is still fading in.
        await sleep(1000);
        shown.querySelector('.btn-close').click();
        await until(function () { return !document.querySelector('.modal-backdrop'); }, 10000);
    }

    // Nothing queued for the typesetter and no formula in view still waiting for it.
    async function typesetterIdle() {
        for (;;) {
            var chain = MathJax.startup.promise;
            await chain;
            await new Promise(function (resolve) { requestAnimationFrame(function () { setTimeout(resolve, 0); }); });
            var box = messagesBox.getBoundingClientRect();
            // Formulas marked for the view, and blocks not yet given to the typesetter (where the tree has them).
            var elements = Array.prototype.map.call(document.querySelectorAll('#messages mjx-lazy'), function (marker) {
                return marker.parentElement;
            }).concat(window.blocksAwaitingView ? Array.from(window.blocksAwaitingView) : []);
            var waiting = elements.some(function (element) {
                var r = element.getBoundingClientRect();
                return r.bottom >= box.top && r.top <= box.bottom;
            });
            if (chain === MathJax.startup.promise && !waiting) return;
        }
    }

    // Opens the stored conversation from the history drawer's entry, as a click there does.
    async function showStored(list) {
        var id = addConversation(list, currentSelection.value);
        var stored = false;
        for (var i = 0; i < 200 && !stored; i++) {
            stored = await readConversation(id).then(function (record) { return !!record; }, function () { return false; });
            if (!stored) await sleep(50);
        }
        showHistoryList();
        var selector = '.chatMsgItem[data-conversation-id="' + id + '"]';
        await until(function () { return document.querySelector(selector); }, 10000);
        await twoFrames();
        startStallWatch();
        var start = performance.now();
        document.querySelector(selector).click();
        while (messages.children.length < list.length) {
            if (performance.now() - start > 60000) throw new Error('the stored conversation was not shown');
            await frame();
        }
        await twoFrames();
        var shownMs = performance.now() - start;
        var scrollable = messagesBox.scrollHeight > messagesBox.clientHeight;
        await typesetterIdle();
        var typesetMs = performance.now() - start;
        var showStall = stall.longest;
        // Still responsive: a scroll to the middle is drawn within a frame or two.
        start = performance.now();
        messagesBox.scrollTop = messagesBox.scrollHeight / 2;
        await twoFrames();
        var scrollMs = performance.now() - start;
        await typesetterIdle();
        return { shownMs: shownMs, typesetMs: typesetMs, scrollable: scrollable, showStall: showStall, scrollMs: scrollMs };
    }

    // Display updates: animation frames in which the message list changed.
    var updates = 0;
    function countUpdates() {
        var dirty = false;
        new MutationObserver(function () { dirty = true; })
            .observe(messages, { childList: true, subtree: true, characterData: true });
        (function tick() {
            if (dirty) {
                updates += 1;
                dirty = false;
            }
            requestAnimationFrame(tick);
        })();
    }

    var replyLength = function () {
        var last = messages.lastElementChild;
        return last ? last.textContent.length : 0;
    };

    async function streamOne() {
        countUpdates();
        startStallWatch();
        longTasks = [];
        textarea.value = 'Go on.';
        textarea.dispatchEvent(new Event('input'));
        sendButton.click();
        var progress = setInterval(function () {
            report('progress', { length: replyLength(), updates: updates }).catch(function () {});
        }, 200);
        await until(function () { return !exchangeInProgress; }, 600000, 2);
        clearInterval(progress);
        var streamStall = stall.longest;
        var streamLongTask = longestTask();
        await typesetterIdle();
        var settledAt = Date.now();
        return { settledAt: settledAt, updates: updates, length: replyLength(), stall: streamStall, longTask: streamLongTask };
    }

    // Every formula typeset, off-screen ones included: scroll through the list.
    async function typesetAll() {
        for (var top = 0; top <= messagesBox.scrollHeight; top += messagesBox.clientHeight) {
            messagesBox.scrollTop = top;
            await new Promise(function (resolve) { requestAnimationFrame(function () { setTimeout(resolve, 30); }); });
        }
        await MathJax.startup.promise;
        await sleep(500);
        await MathJax.startup.promise;
        return document.querySelectorAll('#messages mjx-container').length;
    }

    // The start-up restore's first block, in ms since navigation: watched from
    // here, at the end of the body, before the store opens.
    var restoredAt = null;
    new MutationObserver(function (records, observer) {
        if (messages.children.length) {
            restoredAt = performance.now();
            observer.disconnect();
        }
    }).observe(messages, { childList: true });

    var median = function (values) {
        var sorted = values.slice().sort(function (a, b) { return a - b; });
        var middle = sorted.length >> 1;
        return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    };

    // The store at scale: `each` conversations of "3" and as many of "claude"
    // (or one of "3" when `each` is 0); then starts again RESTORES times, each
    // time noting when the restore showed its conversation, and last the
    // latest-conversation lookup and the history drawer.
    var RESTORES = 3;
    async function storeFigures(each) {
        var round = Number(localStorage.getItem('benchStoreRound') || '0');
        if (round === 0) {
            if (each === 0) {
                addConversation([{ content: 'Only question', role: 'user' }, { content: 'Only reply $n$.', role: 'assistant' }], '3');
            }
            for (var i = 0; i < each; i++) {
                ['3', 'claude'].forEach(function (code) {
                    addConversation([{ content: 'Question ' + i + ' for ' + code + ': what follows from the lemma?', role: 'user' },
                        { content: 'Reply ' + i + ': it follows by induction on $n$.', role: 'assistant' }], code);
                });
                if (i % 500 === 499) await readConversation(-1);
            }
            await readConversation(-1);
        } else {
            await until(function () { return restoredAt !== null; }, 120000, 5);
            var restores = JSON.parse(localStorage.getItem('benchStoreRestores') || '[]');
            restores.push({ at: restoredAt, stall: stall.longest });
            localStorage.setItem('benchStoreRestores', JSON.stringify(restores));
        }
        if (round < RESTORES) {
            localStorage.setItem('benchStoreRound', String(round + 1));
            location.reload();
            return null;
        }
        var done = JSON.parse(localStorage.getItem('benchStoreRestores'));
        var result = {
            restoreMs: median(done.map(function (r) { return r.at; })),
            restoreStall: median(done.map(function (r) { return r.stall; })),
        };
        if (each === 0) return result;
        var lookups = [];
        for (var k = 0; k < 7; k++) {
            var began = performance.now();
            await hasConversationWithModelName('3');
            lookups.push(performance.now() - began);
        }
        result.latestMs = median(lookups);
        await sleep(300);
        var box = document.getElementById('chatMsgBox');
        var first = null;
        var seen = new Promise(function (resolve) {
            new MutationObserver(function (records, observer) {
                var count = box.querySelectorAll('.chatMsgItem').length;
                if (count && first === null) first = performance.now() - start;
                if (count >= each) {
                    observer.disconnect();
                    resolve();
                }
            }).observe(box, { childList: true });
        });
        startStallWatch();
        var start = performance.now();
        document.getElementById('getChatMsgBtn').click();
        await seen;
        result.drawerAllMs = performance.now() - start;
        await sleep(100);
        result.drawerFirstMs = first;
        result.drawerStall = stall.longest;
        return result;
    }

    // Stalls from the start of the page on, for the store's start-up figures.
    startStallWatch();

    window.addEventListener('load', async function () {
        var config;
        try {
            config = await (await fetch(CONTROL + '/config')).json();
        } catch {
            return; // not under the benchmark
        }
        if (config.store !== undefined && config.store !== null) {
            try {
                await until(function () { return typeof db !== 'undefined' && db; }, 30000);
                var figures = await storeFigures(config.store);
                if (figures) await report('store', figures);
            } catch (error) {
                await report('failed', { error: String(error && error.stack || error) });
            }
            return;
        }
        try {
            await until(function () { return typeof db !== 'undefined' && db; }, 30000);
            await until(function () { return window.MathJax && MathJax.startup && MathJax.startup.document; }, 30000);
            await MathJax.startup.promise;
            await closeNotice();
            // The start-up restore of the last conversation has had its turn.
            await sleep(1000);
            var shown = config.pairs ? await showStored(config.pairs) : null;
            await report('ready', { shown: shown, userAgent: navigator.userAgent });
            var streamed = await streamOne();
            await report('settled', streamed);
            var containers = await typesetAll();
            await report('counted', { containers: containers, blocks: messages.children.length });
        } catch (error) {
            await report('failed', { error: String(error && error.stack || error) });
        }
    });
})();
