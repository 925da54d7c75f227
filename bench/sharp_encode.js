// The output-size section's sharp encoder: every PNG named on standard input
// (one "SRC DEST" pair a line) encoded to JPEG by sharp with the options
// given as JSON, e.g. '{"quality": 85}' (sharp's default encoder,
// libjpeg-turbo) or '{"quality": 85, "mozjpeg": true}' (mozjpeg's defaults:
// trellis quantisation, progressive scans, its own tables). No resize: the
// encoders are compared on the same pixels.
// usage: NODE_PATH=.../node_modules node sharp_encode.js OPTIONS_JSON < PAIRS
const sharp = require('sharp');
const options = JSON.parse(process.argv[2] || '{}');
sharp.cache(false);
let input = '';
process.stdin.on('data', d => { input += d; });
process.stdin.on('end', async () => {
  for (const line of input.split('\n').filter(Boolean)) {
    const [src, dest] = line.split(' ');
    await sharp(src).jpeg(options).toFile(dest);
  }
});
