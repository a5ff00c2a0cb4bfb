// A WAV file of spoken text for Chromium's fake audio capture device.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

export function makeSpokenWav(text, { voice = 'en' } = {}) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'marlin-mic-'));
    const file = path.join(folder, 'speech.wav');
    execFileSync('espeak-ng', ['-v', voice, '-w', file, '--', text]);
    return file;
}
