#!/usr/bin/python3
"""Many small files: COUNT JPEGs of 1024 x 768 cut from the photos of SRC.

usage: small_corpus.py SRC DEST COUNT
Each file is a 4:3 crop (its place and size drawn from a fixed seed) of one
of SRC's JPEGs in turn, resized with Lanczos and saved at quality 90, 4:2:0,
baseline, as camera-sized web photos are. The same SRC gives the same files.
"""
import os
import random
import sys

from PIL import Image

W, H = 1024, 768


def main(src, dest, count):
    names = sorted(n for n in os.listdir(src) if n.lower().endswith((".jpg", ".jpeg")))
    if not names:
        sys.exit("small_corpus.py: no JPEG in " + src)
    photos = [Image.open(os.path.join(src, n)).convert("RGB") for n in names]
    rng = random.Random(1024768)
    os.makedirs(dest, exist_ok=True)
    for i in range(count):
        im = photos[i % len(photos)]
        # the largest 4:3 box that fits, scaled down to 55..100 % of it
        full_w = min(im.width, im.height * 4 // 3)
        cw = max(W // 2, int(full_w * rng.uniform(0.55, 1.0)))
        ch = cw * 3 // 4
        x = rng.randint(0, im.width - cw)
        y = rng.randint(0, im.height - ch)
        tile = im.crop((x, y, x + cw, y + ch)).resize((W, H), Image.LANCZOS)
        tile.save(os.path.join(dest, f"small{i:04d}.jpg"), quality=90, subsampling=2)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
