// Canonicalizes one JSON file in a loop inside Node (JSON.parse, then the npm package
// `canonicalize`) and prints the CPU time per iteration in microseconds, and the output of the
// last iteration to the file named by the third argument.
//
//   node loop.mjs CANONICALIZE_DIR INPUT ITERATIONS OUTPUT
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [dir, input, iterations, output] = process.argv.slice(2);
const { default: canonicalize } = await import(
  pathToFileURL(join(dir, 'node_modules', 'canonicalize', 'lib', 'canonicalize.js')).href);
const text = readFileSync(input, 'utf8');
const n = Number(iterations);
let out = '';
for (let i = 0; i < Math.min(n, 3); ++i) out = canonicalize(JSON.parse(text));  // warm-up
const start = process.cpuUsage();
for (let i = 0; i < n; ++i) out = canonicalize(JSON.parse(text));
const used = process.cpuUsage(start);
writeFileSync(output, out);
console.log(((used.user + used.system) / n).toFixed(3));
