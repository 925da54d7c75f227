#!/usr/bin/python3
"""Quality of a batch of resized JPEGs against an exact reference.

usage: quality.py SRC OUT [--cache DIR]
For every SRC/name.jpg with OUT/name.jpg_s.jpg (downscales only): reference =
full-size decode (Pillow, no draft) resized with Lanczos (no reducing gap) to
the output's size, in 8-bit sRGB; references are kept in DIR (default
/tmp/quality-ref-cache) for the next run. Prints one row per file and a
summary line:
  files N  mean_ssim X  min_ssim Y  mean_psnr Z  out_bytes B
A missing output counts as SSIM 0.
"""
import os
import sys

import numpy as np
from PIL import Image
from skimage.metrics import peak_signal_noise_ratio, structural_similarity


def main(argv):
    args = list(argv)
    cache = os.path.join("/tmp", "quality-ref-cache")
    if "--cache" in args:
        i = args.index("--cache")
        cache = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    src, out = args
    os.makedirs(cache, exist_ok=True)
    rows = []
    for n in sorted(os.listdir(src)):
        if not n.lower().endswith((".jpg", ".jpeg")):
            continue
        o = os.path.join(out, n + "_s.jpg")
        if not os.path.exists(o):
            print(f"{n}: MISSING output")
            rows.append((n, 0.0, 0.0, 0))
            continue
        got = Image.open(o).convert("RGB")
        w, h = got.size
        source = os.path.join(src, n)
        sw, sh = Image.open(source).size
        if w > sw or h > sh:  # pixtrim frames an upscale in black: no common reference
            print(f"{n}: {w}x{h} upscale, not compared")
            continue
        key = os.path.join(cache, f"{n}.{os.path.getsize(source)}.{w}x{h}.png")
        if os.path.exists(key):
            ref = Image.open(key).convert("RGB")
        else:
            ref = Image.open(source).convert("RGB").resize((w, h), Image.LANCZOS)
            ref.save(key)
        a, b = np.asarray(ref), np.asarray(got)
        s = structural_similarity(a, b, channel_axis=2, data_range=255)
        p = peak_signal_noise_ratio(a, b, data_range=255)
        rows.append((n, s, p, os.path.getsize(o)))
        print(f"{n}: {w}x{h} ssim {s:.4f} psnr {p:.2f} bytes {os.path.getsize(o)}")
    if not rows:
        sys.exit("quality.py: no JPEG in " + src)
    ss = [r[1] for r in rows]
    ps = [r[2] for r in rows]
    print(f"files {len(rows)}  mean_ssim {np.mean(ss):.4f}  min_ssim {np.min(ss):.4f}  "
          f"mean_psnr {np.mean(ps):.2f}  out_bytes {sum(r[3] for r in rows)}")


if __name__ == "__main__":
    main(sys.argv[1:])
