#!/usr/bin/python3
"""The encoder study: bytes against SSIMULACRA2 for quantisation tables,
chroma subsampling and scan layouts, on exact references of a corpus.

usage: encoder_study.py [--build DIR] [--cache DIR] [--width W] COMMAND CORPUS
  today    per image: bytes and score of today's encoder (Annex K tables at
           quality 85, 4:2:0, optimised Huffman, baseline)
  compare  bytes at today's mean score for the reference tables (Annex K and
           the published perceptual tables of jpegli), 4:2:0 and 4:4:4
  fit      one round (--round N) of the search for the program's own tables
           (docs/encoder.md); appends to CACHE/fit.json
  check    the program's tables (or --own JSON --distance D) against today's,
           per image, [--progressive]
  adapt    the fit of the luma fineness (codec/jpeg/encode/luma_fineness):
           every image at each fineness and distance, the encoder's bit
           estimate, and the thresholds' grid (fit on the bench corpus, the
           second given with --second for the check)
  own      pixtrim's own encoder as it is (each image's fineness chosen by
           the program) against today's, per image; with --grid, the rules of
           RULE_GRID on the encoder as built instead (--second: also there)
  fine     the fit of the tables' distance with the luma fineness in
           twentieths: the program's tables made at --distance as
           quant_tables.cpp makes them, every image at each fineness (0..8
           twentieths finer, and 4 coarser) and quality 80, 85 and 90, and the
           thresholds' grid on CORPUS; --rule T S (thousandths): that rule's
           outcome alone, per image (the check on the second corpus)

References: every CORPUS/*.jpg decoded in full by Pillow and resized with
Lanczos (no reducing gap) to W (800) wide, height in proportion, in 8-bit
sRGB, kept as PNG in the cache (default /tmp/encoder-study-cache). Each
setting is encoded by libjpeg-turbo through build/jpeg_study, decoded and
scored there with the program's own SSIMULACRA2 (bench/tools/ssimulacra2).
"""
import argparse
import json
import math
import os
import subprocess
import sys

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))

# The tables of the JPEG standard's Annex K (natural order), which
# libjpeg-turbo scales by its quality: what pixtrim wrote until now.
ANNEX_K = [
    [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
     14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
     18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99],
    [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32,
]


def libjpeg_scaled(base, quality):
    """libjpeg's jpeg_set_quality: the percentage and its rounding, baseline."""
    scale = 5000 // quality if quality < 50 else 200 - quality * 2
    return [min(max((b * scale + 50) // 100, 1), 255) for b in base]


def annex_k(quality):
    luma = libjpeg_scaled(ANNEX_K[0], quality)
    chroma = libjpeg_scaled(ANNEX_K[1], quality)
    return luma, chroma, chroma


def references(corpus, cache, width):
    os.makedirs(cache, exist_ok=True)
    out = []
    for name in sorted(os.listdir(corpus)):
        if not name.lower().endswith((".jpg", ".jpeg")):
            continue
        src = os.path.join(corpus, name)
        with Image.open(src) as im:
            w, h = im.size
            if w <= width:
                continue  # not a downscale at this width
            size = (width, max(1, round(h * width / w)))
            key = os.path.join(cache, f"{name}.{os.path.getsize(src)}.{size[0]}x{size[1]}.png")
            if not os.path.exists(key):
                im.convert("RGB").resize(size, Image.LANCZOS).save(key)
        out.append((name, key))
    return out


class Study:
    """One jpeg_study process holding a corpus's references."""

    def __init__(self, build, refs):
        self.names = [n for n, _ in refs]
        self.proc = subprocess.Popen([os.path.join(build, "jpeg_study")] + [p for _, p in refs],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.evaluations = 0
        self.cache = None

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def run(self, tables, subsampling=420, progressive=False):
        """[(bytes, score)] per image. tables: (luma, cb, cr), natural order."""
        luma, cb, cr = tables
        line = [subsampling, int(progressive)] + list(luma) + list(cb) + list(cr)
        vals = self.ask(" ".join(str(v) for v in line))
        self.evaluations += 1
        return [(int(vals[i]), float(vals[i + 1])) for i in range(0, len(vals), 2)]

    def run_own(self, quality, rule=None):
        """[(bytes, score)] per image, as pixtrim's own encoder writes it at
        `quality` (each image's luma fineness its own, by the encoder's rule
        or by `rule`, (threshold, step) in hundredths)."""
        vals = self.ask(f"own {quality}" + (f" {rule[0]} {rule[1]}" if rule else ""))
        self.evaluations += 1
        return [(int(vals[i]), float(vals[i + 1])) for i in range(0, len(vals), 2)]

    def fineness(self):
        """The luma fineness the program's encoder chooses for each image."""
        return [int(v) for v in self.ask("fineness")]

    def bits(self, tables):
        """The encoder's bit estimate of each image, [(own, reference)]:
        under `tables` and under libjpeg's at quality 85."""
        vals = self.ask("bits " + " ".join(str(v) for v in sum(map(list, tables), [])))
        return [(int(vals[i]), int(vals[i + 1])) for i in range(0, len(vals), 2)]

    def close(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.close()
        self.proc.wait()


def mean(xs):
    return sum(xs) / len(xs)


def at_score(points, target):
    """Bytes at the target mean score, by linear interpolation of log bytes
    against mean score between the two nearest points around it."""
    pts = sorted((mean([s for _, s in r]), math.log(sum(b for b, _ in r))) for r in points)
    for (s0, b0), (s1, b1) in zip(pts, pts[1:]):
        if s0 <= target <= s1:
            t = (target - s0) / (s1 - s0) if s1 > s0 else 0
            return math.exp(b0 + t * (b1 - b0))
    return None


def jpegli_tables(distance, subsampling):
    """The published perceptual tables of jpegli (its YCbCr base tables,
    global scale, per-frequency exponents past distance 1.5 and its 4:2:0
    chroma rescale), as a reference to beat; numbers from jpegli's
    lib/jpegli/quant.cc, kept in bench/jpegli_tables.json."""
    with open(os.path.join(HERE, "jpegli_tables.json")) as f:
        j = json.load(f)
    scale = j["global_scale"] * (j["scale_420"] if subsampling == 420 else 1.0)
    out = []
    for c in range(3):
        t = []
        for k in range(64):
            if distance < 1.5:
                d = distance
            else:
                e = j["exponent"][k]
                d = max(0.5 * distance, 1.5 ** (1 - e) * distance ** e)
            v = scale * d * j["base"][c][k]
            if subsampling == 420 and c > 0:
                v *= j["rescale_420"][k]
            t.append(min(max(int(round(v)), 1), 255))
        out.append(t)
    return out


def shaped(distance, subsampling, chroma=1.0, cb=1.0, tilt=0.0, dc=1.0, low=1.0, luma_scale=1.0):
    """A candidate of the fit: the perceptual tables' shapes at `distance`,
    the chroma tables times `chroma` (Cb also times `cb`), the luma table
    tilted by (f / 5)^tilt over its radial frequency f (0 at DC, about 9.9
    at the corner), its DC term times `dc` and its AC terms below f 2.5 times
    `low`, all luma terms times `luma_scale`; rounded and clamped to
    baseline's 1..255."""
    luma, b, r = jpegli_tables(distance, subsampling)
    out_l = []
    for k in range(64):
        u, v = divmod(k, 8)
        f = math.hypot(u, v)
        m = luma_scale * (dc if k == 0 else (f / 5.0) ** tilt * (low if f < 2.5 else 1.0))
        out_l.append(min(max(int(round(luma[k] * m)), 1), 255))
    out_b = [min(max(int(round(x * chroma * cb)), 1), 255) for x in b]
    out_r = [min(max(int(round(x * chroma)), 1), 255) for x in r]
    return out_l, out_b, out_r


def bracket(study, make, target, lo, hi, **kw):
    """Runs `make` at two knob values, then steps outwards until the runs
    straddle the target mean score (at most three more runs); returns bytes
    at the target (None if never straddled) and the runs."""
    runs = {lo: study.run(make(lo), **kw), hi: study.run(make(hi), **kw)}
    step = hi - lo
    for _ in range(3):
        b = at_score(list(runs.values()), target)
        if b is not None:
            return b, runs
        edge = max(runs) if mean([s for _, s in runs[max(runs)]]) > target else min(runs)
        nxt = edge + step if edge == max(runs) else edge - step
        runs[nxt] = study.run(make(nxt), **kw)
    return at_score(list(runs.values()), target), runs


def fit(study, refs, candidates):
    today = study.run(annex_k(85))
    target = mean([s for _, s in today])
    tb = sum(b for b, _ in today)
    print(f"today: {tb} bytes, mean SSIMULACRA2 {target:.3f}", flush=True)
    results = []
    for label, kw, sub, prog in candidates:
        b, runs = bracket(study, lambda d: shaped(d, sub, **kw), target, 1.5, 1.8, subsampling=sub, progressive=prog)
        ratio = b / tb if b else float("nan")
        print(f"{label:50s} {ratio:.4f} x today", flush=True)
        results.append((label, kw, sub, prog, ratio, {str(k): v for k, v in runs.items()}))
    with open(os.path.join(study.cache, "fit.json"), "a") as f:
        for r in results:
            f.write(json.dumps(r) + "\n")
    return results


# The rounds of the search, each kept for the record; the first round moved
# one knob at a time from the perceptual tables, the second combined the
# directions that gained, the third (stopped after its first candidate, which
# lost) and fourth looked around the best.
FIT_ROUNDS = [
    [
        ("jpegli 420", {}, 420, False),
        ("jpegli 420 progressive", {}, 420, True),
        ("chroma x1.25", {"chroma": 1.25}, 420, False),
        ("chroma x0.8", {"chroma": 0.8}, 420, False),
        ("cb x1.3", {"cb": 1.3}, 420, False),
        ("tilt +0.15", {"tilt": 0.15}, 420, False),
        ("tilt -0.15", {"tilt": -0.15}, 420, False),
        ("dc x0.8", {"dc": 0.8}, 420, False),
        ("jpegli 444", {}, 444, False),
    ],
    [
        ("dc x0.65", {"dc": 0.65}, 420, False),
        ("dc x0.8 tilt +0.15", {"dc": 0.8, "tilt": 0.15}, 420, False),
        ("dc x0.8 tilt +0.3", {"dc": 0.8, "tilt": 0.3}, 420, False),
        ("dc x0.8 tilt +0.15 chroma x0.8", {"dc": 0.8, "tilt": 0.15, "chroma": 0.8}, 420, False),
        ("dc x0.8 tilt +0.15 chroma x0.65", {"dc": 0.8, "tilt": 0.15, "chroma": 0.65}, 420, False),
        ("dc x0.65 tilt +0.3 chroma x0.8", {"dc": 0.65, "tilt": 0.3, "chroma": 0.8}, 420, False),
    ],
    [
        ("dc x0.65 tilt +0.15 chroma x0.5", {"dc": 0.65, "tilt": 0.15, "chroma": 0.5}, 420, False),
        ("dc x0.65 tilt +0.15 chroma x0.4", {"dc": 0.65, "tilt": 0.15, "chroma": 0.4}, 420, False),
        ("dc x0.65 tilt +0.3 chroma x0.5", {"dc": 0.65, "tilt": 0.3, "chroma": 0.5}, 420, False),
        ("dc x0.5 tilt +0.15 chroma x0.5", {"dc": 0.5, "tilt": 0.15, "chroma": 0.5}, 420, False),
    ],
    [
        ("dc x0.8 tilt +0.3 chroma x0.65", {"dc": 0.8, "tilt": 0.3, "chroma": 0.65}, 420, False),
        ("dc x0.8 tilt +0.15 chroma x0.65 cb x1.2", {"dc": 0.8, "tilt": 0.15, "chroma": 0.65, "cb": 1.2}, 420, False),
        ("dc x0.8 tilt +0.15 chroma x0.65 progressive", {"dc": 0.8, "tilt": 0.15, "chroma": 0.65}, 420, True),
    ],
    # The second corpus's smooth blue ripple lost 2.45 points at the fourth
    # round's best: its low luma frequencies, finer.
    [
        ("... low x0.7 progressive", {"dc": 0.8, "tilt": 0.15, "chroma": 0.65, "low": 0.7}, 420, True),
    ],
]


# The program's tables: the fit's best candidate, at the distance where the
# bench corpus's mean score with each image's luma fineness is today's.
OWN = {"dc": 0.8, "tilt": 0.15, "chroma": 0.65}
OWN_DISTANCE = 2.25


def image_curve(runs, i):
    """One image's (score, log bytes) points over the runs, by score."""
    return sorted((r[i][1], math.log(r[i][0])) for r in runs)


def bytes_at_image_score(runs, i, score):
    pts = image_curve(runs, i)
    for (s0, b0), (s1, b1) in zip(pts, pts[1:]):
        if s0 <= score <= s1:
            t = (score - s0) / (s1 - s0) if s1 > s0 else 0
            return math.exp(b0 + t * (b1 - b0))
    # Outside the runs: extended along the nearest two points' slope.
    (s0, b0), (s1, b1) = (pts[0], pts[1]) if score < pts[0][0] else (pts[-2], pts[-1])
    slope = (b1 - b0) / (s1 - s0) if s1 != s0 else 0
    return math.exp(b0 + slope * (score - s0))


def check(study, refs, progressive, own=OWN, distance=OWN_DISTANCE):
    """The program's tables against today's, per image: the score at the
    program's tables, and the bytes at today's score of that image."""
    today = study.run(annex_k(85))
    own_run = study.run(shaped(distance, 420, **own), progressive=progressive)
    runs = [own_run] + [study.run(shaped(d, 420, **own), progressive=progressive)
                        for d in (distance * 0.8, distance * 1.25)]
    own = own_run
    tb, ob = sum(b for b, _ in today), sum(b for b, _ in own)
    ts, os_ = mean([s for _, s in today]), mean([s for _, s in own])
    print(f"{'image':32s} {'today B':>8s} {'score':>6s} {'own B':>8s} {'score':>6s} {'d score':>7s} {'B at equal':>10s}")
    worst_score, worst_bytes = 0.0, 0.0
    for i, (name, _) in enumerate(refs):
        (b0, s0), (b1, s1) = today[i], own[i]
        eq = bytes_at_image_score(runs, i, s0) / b0
        worst_score, worst_bytes = min(worst_score, s1 - s0), max(worst_bytes, eq)
        print(f"{name:32s} {b0:8d} {s0:6.2f} {b1:8d} {s1:6.2f} {s1 - s0:+7.2f} {eq:10.4f}")
    at = at_score([own] + runs[1:], ts) or float("nan")
    pts = sorted((mean([s for _, s in r]), d) for r, d in zip(runs, (distance, distance * 0.8, distance * 1.25)))
    for (s0, d0), (s1, d1) in zip(pts, pts[1:]):
        if s0 <= ts <= s1:
            print(f"distance at today's mean score: {d0 + (ts - s0) / (s1 - s0) * (d1 - d0):.3f}")
    print(f"total: today {tb} B mean {ts:.3f}; own {ob} B ({ob / tb:.4f}) mean {os_:.3f}; "
          f"bytes at today's mean score {at / tb:.4f} x; worst image {worst_score:+.2f} points, "
          f"worst bytes at equal image score {worst_bytes:.4f} x")


# The luma fineness's fit: the levels (tenths finer), the distances over
# which the mean score is interpolated, and the thresholds' grid.
FINENESS_SCALES = (1.0, 0.9, 0.8, 0.7, 0.6)
ADAPT_DISTANCES = (1.7, 1.9, 2.12, 2.35, 2.65)
ADAPT_GRID = [(t, step) for t in (0.68, 0.70, 0.72, 0.73, 0.74, 0.75, 0.76, 0.78) for step in (0.04, 0.06, 0.08, 0.10)]


def interpolate(xs, ys, x):
    for x0, x1, y0, y1 in zip(xs, xs[1:], ys, ys[1:]):
        if x0 <= x <= x1:
            return y0 + (x - x0) / (x1 - x0) * (y1 - y0)
    return None


def fineness_of(ratio, threshold, step):
    """luma_fineness.cpp's rule: 0 at or above the threshold, then one level
    more for each step below it."""
    if ratio >= threshold:
        return 0
    return min(len(FINENESS_SCALES) - 1, 1 + int((threshold - ratio) / step))


def adapt_measure(study, estimate_distance):
    """Per image: the runs at each fineness and distance, and the encoder's
    bit estimate of the own tables at `estimate_distance` against today's."""
    today = study.run(annex_k(85))
    runs = {(f, d): study.run(shaped(d, 420, luma_scale=s, **OWN), progressive=True)
            for f, s in enumerate(FINENESS_SCALES) for d in ADAPT_DISTANCES}
    ratios = [o / r if r else 1.0 for o, r in study.bits(shaped(estimate_distance, 420, **OWN))]
    return today, runs, ratios


def adapt_rule(data, threshold, step, distance=None):
    """The outcome of one rule on one corpus: the distance of equal mean
    score (found here unless given), bytes at today's mean score, the worst
    image's points and bytes at its equal score."""
    today, runs, ratios = data
    levels = [fineness_of(r, threshold, step) for r in ratios]
    composed = {d: [runs[(f, d)][i] for i, f in enumerate(levels)] for d in ADAPT_DISTANCES}
    target = mean([s for _, s in today])
    if distance is None:
        means = [mean([s for _, s in composed[d]]) for d in ADAPT_DISTANCES]
        distance = interpolate(means[::-1], ADAPT_DISTANCES[::-1], target)
    at = at_score(list(composed.values()), target) / sum(b for b, _ in today)
    worst = min(interpolate(ADAPT_DISTANCES, [composed[d][i][1] for d in ADAPT_DISTANCES], distance) - today[i][1]
                for i in range(len(today)))
    worst_bytes = max(bytes_at_image_score(list(composed.values()), i, today[i][1]) / today[i][0]
                      for i in range(len(today)))
    return distance, at, worst, worst_bytes, sum(1 for f in levels if f)


def adapt(study, second, estimate_distance):
    bench = adapt_measure(study, estimate_distance)
    other = adapt_measure(second, estimate_distance) if second else None
    print(f"{'threshold':>9s} {'step':>5s} {'distance':>8s} {'bench x':>8s} {'worst':>6s} {'bytes':>6s} {'finer':>5s}"
          + (f" {'second x':>8s} {'worst':>6s} {'bytes':>6s} {'finer':>5s}" if other else ""))
    for t, step in ADAPT_GRID:
        d, at, worst, wb, n = adapt_rule(bench, t, step)
        line = f"{t:9.2f} {step:5.2f} {d:8.3f} {at:8.4f} {worst:+6.2f} {wb:6.3f} {n:5d}"
        if other:
            _, at2, worst2, wb2, n2 = adapt_rule(other, t, step, d)
            line += f" {at2:8.4f} {worst2:+6.2f} {wb2:6.3f} {n2:5d}"
        print(line, flush=True)


OWN_QUALITIES = (82, 84, 85, 86, 88)
# The rules tried on the encoder as built ((threshold, step), thousandths
# of the reference's bits; a level is a twentieth).
RULE_GRID = [(t, step) for t in (700, 720, 740, 760) for step in (20, 30, 40)]


def own_outcome(study, rule=None):
    """The encoder as built (with `rule` in place of its own if given) on a
    corpus: bytes at today's mean score, the quality of today's mean score,
    the worst image's points there and the worst bytes at an image's equal
    score."""
    today = study.run(annex_k(85))
    runs = {q: study.run_own(q, rule) for q in OWN_QUALITIES}
    tb, ts = sum(b for b, _ in today), mean([s for _, s in today])
    at = at_score(list(runs.values()), ts) / tb
    means = [mean([s for _, s in runs[q]]) for q in OWN_QUALITIES]
    quality = interpolate(means, OWN_QUALITIES, ts) or 85
    worst = min(interpolate(OWN_QUALITIES, [runs[q][i][1] for q in OWN_QUALITIES], quality) - today[i][1]
                for i in range(len(today)))
    worst_bytes = max(bytes_at_image_score(list(runs.values()), i, today[i][1]) / today[i][0]
                      for i in range(len(today)))
    return at, quality, worst, worst_bytes


def own_grid(study, second):
    print(f"{'rule':>7s} {'bench x':>8s} {'quality':>7s} {'worst':>6s} {'bytes':>6s}" +
          (f" {'second x':>8s} {'worst':>6s} {'bytes':>6s}" if second else ""))
    for rule in RULE_GRID:
        at, q, worst, wb = own_outcome(study, rule)
        line = f"{rule[0]:3d}/{rule[1]:<3d} {at:8.4f} {q:7.2f} {worst:+6.2f} {wb:6.3f}"
        if second:
            at2, _, worst2, wb2 = own_outcome(second, rule)
            line += f" {at2:8.4f} {worst2:+6.2f} {wb2:6.3f}"
        print(line, flush=True)


def own_check(study, refs):
    """pixtrim's own encoder as built, against today's, at qualities 80, 85
    and 90: per image the fineness, the score at 85 and the bytes at the
    image's own equal score; the corpus's bytes at today's mean score."""
    today = study.run(annex_k(85))
    runs = {q: study.run_own(q) for q in (80, 85, 90)}
    levels = study.fineness()
    own = runs[85]
    tb, ts = sum(b for b, _ in today), mean([s for _, s in today])
    print(f"{'image':32s} {'fine':>4s} {'today B':>8s} {'score':>6s} {'own B':>8s} {'score':>6s} {'d score':>7s} "
          f"{'B at equal':>10s}")
    worst_score, worst_bytes = 0.0, 0.0
    for i, (name, _) in enumerate(refs):
        (b0, s0), (b1, s1) = today[i], own[i]
        eq = bytes_at_image_score(list(runs.values()), i, s0) / b0
        worst_score, worst_bytes = min(worst_score, s1 - s0), max(worst_bytes, eq)
        print(f"{name:32s} {levels[i]:4d} {b0:8d} {s0:6.2f} {b1:8d} {s1:6.2f} {s1 - s0:+7.2f} {eq:10.4f}")
    at = at_score(list(runs.values()), ts) or float("nan")
    print(f"total: today {tb} B mean {ts:.3f}; own {sum(b for b, _ in own)} B mean {mean([s for _, s in own]):.3f}; "
          f"bytes at today's mean score {at / tb:.4f} x; worst image {worst_score:+.2f} points, "
          f"worst bytes at equal image score {worst_bytes:.4f} x")


def own_tenths(distance, knobs=OWN):
    """The program's tables at `distance` (quant_tables.cpp's kLumaTenths,
    kCb and kCr): the perceptual shapes, unrounded, with the fit's knobs;
    the luma in tenths of a step, the chroma rounded."""
    with open(os.path.join(HERE, "jpegli_tables.json")) as f:
        j = json.load(f)
    scale = j["global_scale"] * j["scale_420"]
    raw = []
    for c in range(3):
        t = []
        for k in range(64):
            e = j["exponent"][k]
            d = distance if distance < 1.5 else max(0.5 * distance, 1.5 ** (1 - e) * distance ** e)
            t.append(scale * d * j["base"][c][k] * (j["rescale_420"][k] if c else 1.0))
        raw.append(t)
    tenths = []
    for k in range(64):
        f = math.hypot(*divmod(k, 8))
        m = knobs["dc"] if k == 0 else (f / 5.0) ** knobs["tilt"]
        tenths.append(min(max(int(round(raw[0][k] * m * 10)), 10), 2550))
    chroma = [[min(max(int(round(x * knobs["chroma"])), 1), 255) for x in raw[c]] for c in (1, 2)]
    return tenths, chroma[0], chroma[1]


def program_tables(tables, quality, twentieths):
    """quant_tables.cpp's OwnQuantTables: the luma AC steps at `twentieths`
    of their own (20: as they are), the DC step kept, all scaled by
    libjpeg's curve of quality relative to 85."""
    tenths, cb, cr = tables
    luma = [(tenths[0] * 2 + 10) // 20] + [max(1, (v * twentieths * 2 + 200) // 400) for v in tenths[1:]]
    def curve(q):
        return 5000 // q if q < 50 else 200 - 2 * q
    p, o = curve(quality), curve(85)
    return tuple([min(max((v * p * 2 + o) // (o * 2), 1), 255) for v in t] for t in (luma, cb, cr))


FINE_LEVELS = range(12, 25)  # twentieths of the own luma AC steps
FINE_QUALITIES = (80, 85, 90)
FINE_THRESHOLDS = range(700, 810, 10)
FINE_STEPS = (10, 15, 20, 25, 30, 40, 50)


def fine_level(ratio, threshold, step):
    """luma_fineness.cpp's rule in twentieths: the level of an image whose
    estimate is `ratio` of the reference's."""
    shortfall = threshold / 1000 - ratio
    return 20 if shortfall <= 0 else 20 - min(8, 1 + int(shortfall / (step / 1000)))


def fine_measure(study, distance):
    tables = own_tenths(distance)
    today = study.run(annex_k(85))
    ratios = [o / r if r else 1.0 for o, r in study.bits(program_tables(tables, 85, 20))]
    runs = {(n, q): study.run(program_tables(tables, q, n), progressive=True)
            for n in FINE_LEVELS for q in FINE_QUALITIES}
    return today, ratios, runs


def fine_outcome(data, threshold, step):
    """Bytes at today's mean score, the quality there, the worst image's
    points there (and its index), the worst bytes at an image's equal score."""
    today, ratios, runs = data
    levels = [fine_level(r, threshold, step) for r in ratios]
    composed = {q: [runs[(n, q)][i] for i, n in enumerate(levels)] for q in FINE_QUALITIES}
    tb, ts = sum(b for b, _ in today), mean([s for _, s in today])
    at = at_score(list(composed.values()), ts) / tb
    quality = interpolate([mean([s for _, s in composed[q]]) for q in FINE_QUALITIES], FINE_QUALITIES, ts) or 85
    points = [interpolate(FINE_QUALITIES, [composed[q][i][1] for q in FINE_QUALITIES], quality) - today[i][1]
              for i in range(len(today))]
    equal = [bytes_at_image_score(list(composed.values()), i, today[i][1]) / today[i][0] for i in range(len(today))]
    return at, quality, points, equal, levels


def fine(study, refs, distance, rule):
    data = fine_measure(study, distance)
    if rule:
        at, quality, points, equal, levels = fine_outcome(data, *rule)
        print(f"{'image':32s} {'ratio':>6s} {'level':>5s} {'points':>6s} {'B at equal':>10s}")
        for i, (name, _) in enumerate(refs):
            print(f"{name:32s} {data[1][i]:6.3f} {levels[i]:5d} {points[i]:+6.2f} {equal[i]:10.4f}")
        print(f"distance {distance}, rule {rule[0]}/{rule[1]}: bytes at today's mean score {at:.4f} x at quality "
              f"{quality:.2f}; worst image {min(points):+.2f} points, "
              f"worst bytes at equal image score {max(equal):.4f} x")
        return
    print(f"distance {distance}: bytes at today's mean score / worst image's points, by threshold and step")
    print("     " + " ".join(f"{s:>13d}" for s in FINE_STEPS))
    for t in FINE_THRESHOLDS:
        cells = [fine_outcome(data, t, s) for s in FINE_STEPS]
        print(f"{t:4d} " + " ".join(f"{c[0]:.4f}/{min(c[2]):+.2f}" for c in cells), flush=True)


def report_today(study, refs):
    r = study.run(annex_k(85))
    for (name, _), (b, s) in zip(refs, r):
        print(f"{name}\t{b}\t{s:.2f}")
    print(f"mean\t{sum(b for b, _ in r)}\t{mean([s for _, s in r]):.3f}")
    return r


def sweep(study, make, knobs, **kw):
    return {k: study.run(make(k), **kw) for k in knobs}


def summary(label, runs, target, today_bytes):
    b = at_score(list(runs.values()), target)
    print(f"{label:40s} bytes at today's score: " + (f"{b / today_bytes:.4f} x today" if b else "out of range"))
    return b


def compare(study, refs):
    today = study.run(annex_k(85))
    target = mean([s for _, s in today])
    tb = sum(b for b, _ in today)
    print(f"today: {tb} bytes, mean SSIMULACRA2 {target:.3f}")
    res = {}
    res["annexk-420"] = sweep(study, annex_k, [80, 85, 90])
    res["annexk-444"] = sweep(study, annex_k, [75, 80, 85], subsampling=444)
    res["jpegli-420"] = sweep(study, lambda d: jpegli_tables(d, 420), [0.9, 1.2, 1.5, 1.9])
    res["jpegli-444"] = sweep(study, lambda d: jpegli_tables(d, 444), [1.2, 1.5, 1.9, 2.4])
    for k, v in res.items():
        summary(k, v, target, tb)
    return today, res


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--cache", default="/tmp/encoder-study-cache")
    ap.add_argument("--width", type=int, default=800)
    ap.add_argument("command", choices=["today", "compare", "fit", "check", "adapt", "own", "fine"])
    ap.add_argument("--second", help="adapt, own --grid: the corpus kept aside for the check")
    ap.add_argument("--grid", action="store_true", help="own: the rules of RULE_GRID")
    ap.add_argument("--progressive", action="store_true", help="check: progressive scans")
    ap.add_argument("--own", type=json.loads, default=OWN, help="check: the candidate's knobs (JSON)")
    ap.add_argument("--distance", type=float, default=OWN_DISTANCE, help="check: the candidate's distance")
    ap.add_argument("--rule", type=int, nargs=2, help="fine: one rule's outcome (threshold, step, thousandths)")
    ap.add_argument("--round", type=int, default=len(FIT_ROUNDS), help="the fit's round to run (1..)")
    ap.add_argument("corpus")
    args = ap.parse_args(argv)
    refs = references(args.corpus, args.cache, args.width)
    study = Study(args.build, refs)
    study.cache = args.cache
    try:
        if args.command == "today":
            report_today(study, refs)
        elif args.command == "check":
            check(study, refs, args.progressive, args.own, args.distance)
        elif args.command == "adapt" or (args.command == "own" and args.grid):
            second = Study(args.build, references(args.second, args.cache, args.width)) if args.second else None
            try:
                if args.command == "adapt":
                    adapt(study, second, args.distance)
                else:
                    own_grid(study, second)
            finally:
                if second:
                    second.close()
        elif args.command == "own":
            own_check(study, refs)
        elif args.command == "fine":
            fine(study, refs, args.distance, args.rule)
        elif args.command == "compare":
            compare(study, refs)
        else:
            fit(study, refs, FIT_ROUNDS[args.round - 1])
    finally:
        study.close()


if __name__ == "__main__":
    main(sys.argv[1:])
