// A WAV file of spoken text for Chromium's fake audio capture device.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

export function makeSpokenWav(text, { voice = 'en' } = {}) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'marlin-mic-'));
    const file = path.join(folder, 'speech.wav');
    // Chromium reads the file for as long as the test file runs.
    process.once('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
    execFileSync('espeak-ng', ['-v', voice, '-w', file, '--', text]);
    return file;
}
