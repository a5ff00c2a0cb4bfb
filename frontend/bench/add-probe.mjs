// Adds the window benchmark's probe to an assembled page tree: one script at the end of the body.
//   node add-probe.mjs TREE PROBE.js
import fs from 'node:fs';
import path from 'node:path';
import { allowConnections } from '../tools/assemble.mjs';

const [tree, probe] = process.argv.slice(2);
const index = path.join(tree, 'index.html');
const html = fs.readFileSync(index, 'utf8');
if (!html.includes('</body>')) throw new Error('index.html has no </body>');
fs.mkdirSync(path.join(tree, 'bench'), { recursive: true });
fs.copyFileSync(probe, path.join(tree, 'bench', path.basename(probe)));
// The probe reports to the benchmark's control server.
fs.writeFileSync(index, allowConnections(html, ['http://127.0.0.1:28820']).replace('</body>', `<script src="bench/${path.basename(probe)}"></script>\n</body>`));
