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

// A fresh profile (its own storage and IndexedDB) with the page open.
export async function openPage(browser, { width = 1400, height = 868, path: pagePath = '/' } = {}) {
    const context = await browser.newContext({ viewport: { width, height } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: PAGE_ORIGIN });
    const page = await context.newPage();
    const consoleLines = [];
    page.on('console', (message) => consoleLines.push({ type: message.type(), text: message.text() }));
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error));
    await page.goto(PAGE_ORIGIN + pagePath);
    return { context, page, consoleLines, pageErrors };
}
