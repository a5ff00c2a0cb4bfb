#!/usr/bin/env node
// Serves the assembled page tree for a browser: node tools/serve.mjs TREE PORT
import { startStaticServer } from './static-server.mjs';

const [root, port] = process.argv.slice(2);
if (!root) {
    console.error('usage: serve.mjs TREE [PORT]');
    process.exit(2);
}
const server = await startStaticServer(root, { port: Number(port || 0) });
console.log(`page served at http://marlin.localhost:${server.port}/`);
