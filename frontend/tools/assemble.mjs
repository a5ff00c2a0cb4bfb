#!/usr/bin/env node
// Assembles the served page tree: the page's own files from src/, the settings
// fixed at build time, and the library files at the paths the page loads.
//
//   node tools/assemble.mjs --out DIR [--settings FILE]
//
// FILE (or $MARLIN_PAGE_SETTINGS) overrides keys of settings.json.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modules = path.join(frontend, 'node_modules');

// [source under node_modules, target under the tree]; a folder is copied whole.
const LIBRARIES = [
    ['jquery/dist/jquery.slim.min.js', 'public/js/jquery-3.5.1.slim.min.js'],
    ['bootstrap/dist/js/bootstrap.bundle.min.js', 'public/js/bootstrap.bundle.min.js'],
    ['bootstrap/dist/css/bootstrap.min.css', 'public/css/bootstrap5.min.css'],
    ['bootstrap-icons/font/bootstrap-icons.css', 'public/bootstrap-icons-1.11.3/font/bootstrap-icons.css'],
    ['bootstrap-icons/font/fonts', 'public/bootstrap-icons-1.11.3/font/fonts'],
    ['@highlightjs/cdn-assets/styles/default.min.css', 'public/css/default.min.css'],
    ['@highlightjs/cdn-assets/highlight.min.js', 'public/js/highlight.min.js'],
    ['markdown-it/dist/markdown-it.min.js', 'public/js/markdown-it.min.js'],
    ['markdown-it-mathjax/markdown-it-mathjax.js', 'public/js/markdown-it-mathjax.min.js'],
    ['dompurify/dist/purify.min.js', 'public/js/purify.min.js'],
    ['mathjax/es5/tex-mml-chtml.js', 'public/MathJax/tex-mml-chtml.js'],
    ['mathjax/es5/input/tex/extensions', 'public/MathJax/input/tex/extensions'],
    ['mathjax/es5/output/chtml/fonts/woff-v2', 'public/MathJax/output/chtml/fonts/woff-v2'],
    ['mathjax/es5/ui/safe.js', 'public/MathJax/ui/safe.js'],
    // The accessibility options of the typesetter's own menu load these on demand.
    ['mathjax/es5/a11y', 'public/MathJax/a11y'],
    ['mathjax/es5/sre', 'public/MathJax/sre'],
    ['layui/dist/layui.js', 'public/layui/layui.js'],
    ['layui/dist/css/modules/layer/default', 'public/layui/css/modules/layer/default'],
    ['layui/dist/css/modules/laydate/default/laydate.css', 'public/layui/css/modules/laydate/default/laydate.css'],
    ['layui/dist/css/modules/code.css', 'public/layui/css/modules/code.css'],
];

function fail(message) {
    console.error(`assemble: ${message}`);
    process.exit(1);
}

function parseArguments(argv) {
    const options = { settings: process.env.MARLIN_PAGE_SETTINGS || '' };
    for (let i = 0; i < argv.length; i++) {
        const flag = argv[i];
        const value = argv[i + 1];
        if ((flag === '--out' || flag === '--settings') && value !== undefined) {
            options[flag.slice(2)] = value;
            i++;
        } else {
            fail(`unknown argument ${flag}; usage: assemble.mjs --out DIR [--settings FILE]`);
        }
    }
    if (!options.out) fail('missing --out DIR');
    return options;
}

function readJson(file) {
    try {
        return JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (error) {
        fail(`cannot read settings ${file}: ${error.message}`);
    }
}

function checkUrl(settings, key, schemes) {
    const value = settings[key];
    let url;
    try {
        url = new URL(value);
    } catch {
        fail(`setting ${key} is not a URL: ${JSON.stringify(value)}`);
    }
    if (!schemes.includes(url.protocol)) fail(`setting ${key} must use ${schemes.join(' or ')}: ${value}`);
}

// A ws or wss address whose port may be `*` (any port), as a content policy
// source takes it: the dictation socket's address comes from the chat service.
function checkSocketSource(settings, key) {
    const value = settings[key];
    if (typeof value !== 'string' || !/^wss?:\/\/[^/\s;,'*]+(:(\d+|\*))?$/.test(value)) {
        fail(`setting ${key} must be a ws or wss address without a path: ${JSON.stringify(value)}`);
    }
    checkUrl({ [key]: value.replace(/:\*$/, '') }, key, ['ws:', 'wss:']);
}

export function loadSettings(overrideFile) {
    const settings = readJson(path.join(frontend, 'settings.json'));
    if (overrideFile) Object.assign(settings, readJson(overrideFile));
    checkUrl(settings, 'serviceBase', ['http:', 'https:']);
    settings.serviceBase = settings.serviceBase.replace(/\/+$/, '');
    checkUrl(settings, 'icpSite', ['http:', 'https:']);
    checkUrl(settings, 'policeSite', ['http:', 'https:']);
    for (const key of ['icpNumber', 'policeNumber', 'policeRecordCode']) {
        if (typeof settings[key] !== 'string') fail(`setting ${key} must be a text`);
    }
    checkSocketSource(settings, 'speechService');
    const statistics = settings.statistics;
    if (statistics !== null && statistics !== undefined) {
        if (typeof statistics !== 'object') fail('setting statistics must be null or an object');
        checkUrl(statistics, 'scriptUrl', ['https:', 'http:']);
        if (!/^[A-Za-z_$][\w$]*$/.test(statistics.queueName || '')) fail('setting statistics.queueName must be a script name');
    }
    return settings;
}

// The page's content policy, from the settings. Scripts come from the page's
// own origin only (and the statistics service's when one is named): no inline
// script, no handlers in markup, no javascript: addresses, no eval. Styles may be
// inline: the typesetter writes its style sheet and the page, the layout library
// and the typesetter set style attributes. Connections go to the chat service
// (http and its ws form) and the speech service. Images may come from anywhere
// over https, and as data and blob addresses (drawing replies); sound as blob
// addresses (read-aloud). Nothing may be framed, embedded, submitted or based.
// Header-only directives (frame-ancestors) are the host's to add.
export function contentPolicy(settings) {
    const base = settings.serviceBase + '/';
    const scripts = ["'self'"];
    if (settings.statistics) scripts.push(new URL(settings.statistics.scriptUrl).origin);
    return [
        "default-src 'none'",
        `script-src ${scripts.join(' ')}`,
        "style-src 'self' 'unsafe-inline'",
        "font-src 'self'",
        "img-src 'self' https: data: blob:",
        "media-src 'self' blob:",
        `connect-src 'self' ${base} ${base.replace(/^http/, 'ws')} ${settings.speechService}`,
        "worker-src 'self'",
        "frame-src 'none'",
        "child-src 'none'",
        "object-src 'none'",
        "base-uri 'none'",
        "form-action 'none'",
    ].join('; ');
}

// For the trees of tests and benchmarks, whose added scripts report to a
// loopback server of their own: `sources` join the policy's connect-src.
export function allowConnections(html, sources) {
    const marker = "connect-src 'self' ";
    if (!html.includes(marker)) throw new Error('index.html holds no content policy');
    return html.replace(marker, `${marker}${sources.join(' ')} `);
}

function escapeHtml(text) {
    return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function renderIndex(html, settings) {
    const values = {
        ICP_NUMBER: settings.icpNumber,
        ICP_SITE: settings.icpSite,
        POLICE_NUMBER: settings.policeNumber,
        POLICE_RECORD_URL: settings.policeSite + encodeURIComponent(settings.policeRecordCode),
        CONTENT_POLICY: contentPolicy(settings),
    };
    return html.replace(/@@([A-Z_]+)@@/g, (marker, name) => {
        if (!(name in values)) fail(`index.html names an unknown setting ${marker}`);
        return escapeHtml(values[name]);
    });
}

function settingsScript(settings) {
    const page = {
        serviceBase: settings.serviceBase,
        socketBase: settings.serviceBase.replace(/^http/, 'ws'),
        statistics: settings.statistics || null,
    };
    return '// Generated at build time from frontend/settings.json.\n' +
        `var marlinSettings = Object.freeze(${JSON.stringify(page)});\n`;
}

function copy(source, target) {
    if (!fs.existsSync(source)) fail(`missing ${source}: run npm ci in frontend/`);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.cpSync(source, target, { recursive: true, filter: (file) => !file.endsWith('.map') });
}

// The recorder is written once, as modules under recorder/; its served forms
// are made here: the page's global build, ESM and CommonJS builds with their
// type declarations, and the worker in dedicated-worker and audio-worklet form.
function recorderModule(name) {
    const text = fs.readFileSync(path.join(frontend, 'recorder', name), 'utf8');
    return text
        .split('\n')
        .filter((line) => !/^import .* from '\.\/[\w-]+\.mjs';$/.test(line))
        .map((line) => line.replace(/^export (class|function|const|let) /, '$1 '))
        .join('\n')
        .trim();
}

function indent(text) {
    return text.split('\n').map((line) => (line ? '    ' + line : line)).join('\n');
}

export function recorderForms() {
    const header = '// Built from frontend/recorder/ by tools/assemble.mjs.\n';
    const manager = recorderModule('recorder-manager.mjs');
    const processor = [recorderModule('resampler.mjs'), recorderModule('processor.mjs')].join('\n\n');
    const declarations = fs.readFileSync(path.join(frontend, 'recorder', 'index.d.ts'), 'utf8');
    const scoped = (body) => `${header}(function () {\n    'use strict';\n\n${indent(body)}\n})();\n`;
    return {
        'index.umd.js': `${header}(function (root, factory) {
    if (typeof module === 'object' && module.exports) module.exports = factory();
    else if (typeof define === 'function' && define.amd) define([], factory);
    else root.RecorderManager = factory();
})(typeof self !== 'undefined' ? self : this, function () {
    'use strict';

${indent(manager)}

    return RecorderManager;
});
`,
        'index.esm.js': `${header}${manager}\n\nexport { RecorderManager };\nexport default RecorderManager;\n`,
        'index.cjs.js': `${header}'use strict';\n\n${manager}\n\nmodule.exports = RecorderManager;\nmodule.exports.RecorderManager = RecorderManager;\nmodule.exports.default = RecorderManager;\n`,
        'index.d.ts': declarations,
        // TypeScript looks for a module's declarations beside it under its own
        // name: index.esm.js takes index.esm.d.ts.
        'index.esm.d.ts': declarations,
        'processor.worker.js': scoped(`${processor}\n\n${recorderModule('worker-entry.mjs')}`),
        'processor.worklet.js': scoped(`${processor}\n\n${recorderModule('worklet-entry.mjs')}`),
    };
}

function writeRecorder(tree) {
    const folder = path.join(tree, 'dist');
    fs.mkdirSync(folder, { recursive: true });
    for (const [name, text] of Object.entries(recorderForms())) fs.writeFileSync(path.join(folder, name), text);
}

function main() {
    const options = parseArguments(process.argv.slice(2));
    const settings = loadSettings(options.settings);
    const out = path.resolve(options.out);
    const staging = `${out}.partial`;
    fs.rmSync(staging, { recursive: true, force: true });

    copy(path.join(frontend, 'src'), staging);
    const index = path.join(staging, 'index.html');
    fs.writeFileSync(index, renderIndex(fs.readFileSync(index, 'utf8'), settings));
    fs.writeFileSync(path.join(staging, 'app', 'settings.js'), settingsScript(settings));
    for (const [source, target] of LIBRARIES) copy(path.join(modules, source), path.join(staging, target));
    writeRecorder(staging);
    // The lazy-typesetting extension rides in the typesetter's own file: it then
    // registers before the typesetter starts, and the page gains no script tag.
    fs.appendFileSync(path.join(staging, 'public/MathJax/tex-mml-chtml.js'),
        '\n' + fs.readFileSync(path.join(modules, 'mathjax/es5/ui/lazy.js'), 'utf8'));

    // Swap in the finished tree at once, so a failed run leaves the old one.
    fs.rmSync(out, { recursive: true, force: true });
    fs.renameSync(staging, out);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
