// Anchor: sharp (npm, with its own libvips) resizing every JPEG of SRC to
// width W into DEST at Q85, N files in flight (default 2: one a core here).
// usage: NODE_PATH=.../node_modules node sharp_batch.js SRC DEST [W] [N]
// sharp's cache is off, since no file is read twice.
const sharp = require('sharp');
const fs = require('fs'), path = require('path');
const [src, dest, w = '800', conc = '2'] = process.argv.slice(2);
const files = fs.readdirSync(src).filter(n => /\.jpe?g$/i.test(n));
sharp.cache(false);
let i = 0;
async function worker() {
  while (i < files.length) {
    const n = files[i++];
    await sharp(path.join(src, n)).resize({ width: +w }).jpeg({ quality: 85 })
      .toFile(path.join(dest, n + '_s.jpg'));
  }
}
Promise.all(Array.from({ length: +conc }, worker)).catch(e => { console.error(e); process.exit(1); });
