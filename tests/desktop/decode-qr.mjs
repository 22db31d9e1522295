// decode-qr.mjs FILE.png: prints the text of the QR code in the picture (jsQR, from the browser
// tests' npm packages); exits 1 when there is none.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '../browser/package.json'));
const jsQR = require('jsqr');
const { PNG } = require('pngjs');
const png = PNG.sync.read(fs.readFileSync(process.argv[2]));
const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
if (!code) process.exit(1);
process.stdout.write(code.data);
