// Headless Chromium from Debian, driven by playwright-core. The page is served
// at the port-free origin http://marlin.localhost, mapped to a loopback port.
import { chromium } from 'playwright-core';

export const PAGE_ORIGIN = 'http://marlin.localhost';
const CHROMIUM = process.env.MARLIN_CHROMIUM || '/usr/bin/chromium';

// Flags measured to work here as root; the background-networking ones keep
// Chromium from reaching for hosts on a closed network.
const BASE_FLAGS = [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchBrowser({ pagePort, fakeMicrophoneFile } = {}) {
    const args = [...BASE_FLAGS, `--host-resolver-rules=MAP marlin.localhost 127.0.0.1:${pagePort}`];
    if (fakeMicrophoneFile) {
        args.push('--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
            `--use-file-for-fake-audio-capture=${fakeMicrophoneFile}`);
    }
    // Playwright gives each launch a new, empty profile folder, and each
    // context (openPage) a fresh storage partition with its own IndexedDB.
    const browser = await chromium.launch({ executablePath: CHROMIUM, args, headless: true });
    return browser;
}

// What the service session leaves at every start in a browser without the host, or with no chat
// service running: the host calls fail (console), the socket and the service-info request fail
// (console, and the info request's unhandled rejection). Tests of other concerns ignore them.
export function isSessionNoise(text) {
    return /^Error from the host/.test(text) || /WebSocket connection to .*\/wss' failed/.test(text) ||
        /^Failed to load resource: net::ERR_(CONNECTION_REFUSED|UNSAFE_PORT)/.test(text);
}
// Two refusals of the page's content policy are expected and change nothing:
// the layout library's bundled selector engine tests at load whether an
// element takes an "onfocusin" handler attribute, and hostile markup of the
// tests fires its handlers in the sanitiser's own document, which runs no
// script anyway. Neither is a console line of the page.
export function isExpectedRefusal(text, url = '') {
    return /\/public\/(layui\/layui|js\/purify\.min)\.js$/.test(url) && /^Executing inline event handler/.test(text);
}
export function isSessionRejection(error) {
    return String(error && error.message) === 'Failed to fetch';
}

// The notice opens at every start over the page; closed the way a user does.
export async function dismissNotice(page) {
    if (!(await page.$('#announcementModal'))) return;
    await page.waitForSelector('#announcementModal.show', { timeout: 15000 }).catch(() => {});
    if (!(await page.$('#announcementModal.show'))) return;
    // The library ignores a close while the modal is still fading in.
    await page.waitForFunction(() => getComputedStyle(document.getElementById('announcementModal')).opacity === '1');
    await page.waitForTimeout(350);
    await page.click('#announcementModal .btn-close');
    await page.waitForSelector('.modal-backdrop', { state: 'detached' });
    await page.waitForSelector('#announcementModal', { state: 'hidden' });
}

// A fresh profile (its own storage and IndexedDB) with the page open.
export async function openPage(browser, { width = 1400, height = 868, path: pagePath = '/' } = {}) {
    const context = await browser.newContext({ viewport: { width, height } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: PAGE_ORIGIN });
    const page = await context.newPage();
    const consoleLines = [];
    page.on('console', (message) => {
        if (!isSessionNoise(message.text()) && !isExpectedRefusal(message.text(), message.location().url)) consoleLines.push({ type: message.type(), text: message.text() });
    });
    const pageErrors = [];
    page.on('pageerror', (error) => {
        if (!isSessionRejection(error)) pageErrors.push(error);
    });
    await page.goto(PAGE_ORIGIN + pagePath);
    await dismissNotice(page);
    return { context, page, consoleLines, pageErrors };
}
