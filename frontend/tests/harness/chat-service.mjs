// Starts the chat service built by CMake on a free loopback port, with a
// configuration written for the test, and stops it afterwards.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

export function chatServiceBinary() {
    const build = process.env.MARLIN_BUILD_DIR || path.join(top, 'build');
    return path.join(build, 'service', 'marlin-service');
}

export async function startChatService(config = {}) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'marlin-service-'));
    const configFile = path.join(folder, 'config.json');
    const fullConfig = { listen: { address: '127.0.0.1', port: 0 }, database: path.join(folder, 'service.sqlite3'), ...config };
    fs.writeFileSync(configFile, JSON.stringify(fullConfig, null, 2));
    const child = spawn(chatServiceBinary(), [configFile], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    const baseUrl = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`chat service did not start:\n${output}`)), 15000);
        const onData = (chunk) => {
            output += chunk;
            const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
            if (match) {
                clearTimeout(timer);
                resolve(match[1]);
            }
        };
        child.stdout.on('data', onData);
        child.stderr.on('data', (chunk) => { output += chunk; });
        child.on('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`chat service exited with ${code}:\n${output}`));
        });
    });
    return {
        baseUrl,
        output: () => output,
        async close() {
            if (child.exitCode !== null) return;
            const exited = new Promise((resolve) => child.once('exit', resolve));
            child.kill('SIGTERM');
            await exited;
            fs.rmSync(folder, { recursive: true, force: true });
        },
    };
}
