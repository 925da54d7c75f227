#!/usr/bin/python3
"""One large photo-like JPEG, twice: with restart markers and without.

usage: large_photo.py PHOTO RESTART_JPEG PLAIN_JPEG [ROWS]
Crops PHOTO to 3:2, enlarges it to 9600 x 6400 (61 megapixels, a high-end
camera's size) and adds a little Gaussian grain, so that the enlargement
compresses like a photo and not like a smooth blow-up. The same pixels are
then written by libjpeg-turbo's cjpeg as a baseline JPEG at quality 95, 4:2:0,
standard Huffman tables (a camera's "fine" JPEG: about 3 bits a pixel here),
once with a restart marker every ROWS MCU rows (default 8) and once without.
Each file is checked afterwards by reading its markers: baseline, 9600 x
6400, and the restart interval that was asked for (cjpeg's -restart N counts
MCU rows; the DRI marker holds MCUs, so N rows are N times the MCUs of one
row).
"""
import os
import struct
import subprocess
import sys

import numpy as np
from PIL import Image

W, H = 9600, 6400
QUALITY = 95
GRAIN = 3.0  # standard deviation of the grain, in 8-bit levels
STRIP = 400  # rows of grain drawn at a time, to keep the float buffer small


def recipe(photo, restart_rows):
    """What the files are made of, to know when a cached pair is out of date."""
    return (f"{W}x{H} from {os.path.basename(photo)}, grain {GRAIN}, quality {QUALITY}, "
            f"restart every {restart_rows} MCU rows")


def picture(path):
    im = Image.open(path).convert("RGB")
    # the largest 3:2 box in the middle, so that nothing is stretched
    if im.width * 2 > im.height * 3:
        cw, ch = im.height * 3 // 2, im.height
    else:
        cw, ch = im.width, im.width * 2 // 3
    x, y = (im.width - cw) // 2, (im.height - ch) // 2
    big = np.asarray(im.crop((x, y, x + cw, y + ch)).resize((W, H), Image.LANCZOS)).copy()
    rng = np.random.default_rng(96006400)  # the same PHOTO gives the same pixels
    for top in range(0, H, STRIP):
        rows = big[top:top + STRIP]
        grain = rng.normal(0.0, GRAIN, rows.shape).astype(np.float32)
        rows[...] = np.clip(rows + grain + 0.5, 0, 255).astype(np.uint8)
    return big


def encode(pixels, dest, restart_rows):
    argv = ["cjpeg", "-quality", str(QUALITY), "-sample", "2x2", "-baseline"]
    if restart_rows:
        argv += ["-restart", str(restart_rows)]
    tmp = dest + ".tmp"
    with open(tmp, "wb") as out:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out)
        proc.stdin.write(b"P6\n%d %d\n255\n" % (W, H))
        proc.stdin.write(pixels.tobytes())
        proc.stdin.close()
        if proc.wait() != 0:
            sys.exit(f"large_photo.py: cjpeg failed for {dest}")
    os.replace(tmp, dest)


def markers(path):
    """(frame marker, width, height, MCUs per row, restart interval in MCUs)
    from the markers before the first scan."""
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    if data[:2] != b"\xff\xd8":
        raise ValueError(f"{path}: not a JPEG")
    pos, frame, restart = 2, None, 0
    while pos + 4 <= len(data):
        if data[pos] != 0xFF:
            raise ValueError(f"{path}: no marker at byte {pos}")
        code = data[pos + 1]
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        body = data[pos + 4:pos + 2 + length]
        if 0xC0 <= code <= 0xCF and code not in (0xC4, 0xC8, 0xCC):
            height, width, count = struct.unpack(">HHB", body[1:6])
            hmax = max(body[6 + 3 * i + 1] >> 4 for i in range(count))
            frame = (code, width, height, -(-width // (8 * hmax)))
        elif code == 0xDD:
            restart = struct.unpack(">H", body[:2])[0]
        elif code == 0xDA:
            break
        pos += 2 + length
    if frame is None:
        raise ValueError(f"{path}: no frame header")
    return frame + (restart,)


def check(path, restart_rows):
    code, width, height, per_row, restart = markers(path)
    problems = []
    if code != 0xC0:
        problems.append(f"frame marker 0x{code:02X}, not baseline (0xC0)")
    if (width, height) != (W, H):
        problems.append(f"{width} x {height}, not {W} x {H}")
    if restart != restart_rows * per_row:
        problems.append(f"restart interval {restart} MCUs, not {restart_rows} rows of "
                        f"{per_row} MCUs")
    if problems:
        sys.exit(f"large_photo.py: {path}: " + "; ".join(problems))
    return restart


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    photo, with_restarts, plain = argv[:3]
    rows = int(argv[3]) if len(argv) == 4 else 8
    pixels = picture(photo)
    encode(pixels, with_restarts, rows)
    encode(pixels, plain, 0)
    interval = check(with_restarts, rows)
    check(plain, 0)
    print(f"large_photo.py: {W} x {H}; restart interval {interval} MCUs ({rows} MCU rows) "
          f"in {with_restarts}, none in {plain}")


if __name__ == "__main__":
    main(sys.argv[1:])
