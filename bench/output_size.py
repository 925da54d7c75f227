#!/usr/bin/python3
"""Output size at equal look: bytes against SSIMULACRA2 for today's encoder,
the program's own tables, sharp's default, sharp {mozjpeg: true} and
libvips, every encoder fed the same pixels.

usage: output_size.py [--build DIR] [--work DIR] [--width W] [--sharp DIR]
                      [--butteraugli] [--chart FILE.svg] CORPUS...

Per corpus: the exact references of bench/encoder_study.py (full decode +
Lanczos to W wide, cached in WORK/refs), each encoded at qualities 70 to 95
by
  today       libjpeg-turbo, Annex K tables, 4:2:0, optimised Huffman,
              baseline (pixtrim's output today)
  own         pixtrim's own encoder (codec/jpeg/encode, PIXTRIM_TEST_ENCODER=own)
              as it writes a whole image: its tables on libjpeg's quality
              curve, each image's luma fineness its own, progressive
  sharp       sharp's jpeg() (its libjpeg-turbo), NODE_PATH from --sharp
  mozjpeg     sharp's jpeg({mozjpeg: true})
  vips        libvips' jpegsave with strip, as vipsthumbnail writes
and scored with the program's SSIMULACRA2 (build/ssimulacra2,
bench/tools/ssimulacra2). Printed: each encoder's bytes at today's mean
score (quality 85) as a ratio of today's, by interpolation of log bytes over
the quality steps; for the own tables, the worst image's score against
today's at the quality of equal mean score and its bytes at its own equal
score. --butteraugli adds the mean butteraugli distance (Debian's
butteraugli) at quality 85. --chart writes the rate-distortion chart.
sharp is left out, saying so, when --sharp has no node_modules with sharp.
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

import encoder_study as study

HERE = os.path.dirname(os.path.abspath(__file__))
QUALITIES = [70, 78, 85, 90, 95]
COLOURS = {"today": "#444444", "own": "#d62728", "sharp": "#1f77b4", "mozjpeg": "#2ca02c", "vips": "#9467bd"}


def score_files(build, pairs):
    out = []
    for ref, jpg in pairs:
        done = subprocess.run([os.path.join(build, "ssimulacra2"), ref, jpg], capture_output=True, text=True,
                              check=True)
        out.append((os.path.getsize(jpg), float(done.stdout)))
    return out


def butteraugli(pairs):
    vals = []
    for ref, jpg in pairs:
        done = subprocess.run(["butteraugli", ref, jpg], capture_output=True, text=True)
        try:
            vals.append(float(done.stdout.split()[0]))
        except (ValueError, IndexError):
            return None
    return sum(vals) / len(vals)


def external(name, refs, quality, work, args):
    """Encodes every reference with sharp or libvips at `quality` into WORK;
    returns [(ref, jpg)]."""
    folder = os.path.join(work, f"{name}-{quality}")
    os.makedirs(folder, exist_ok=True)
    pairs = [(p, os.path.join(folder, os.path.basename(p) + ".jpg")) for _, p in refs]
    if name == "vips":
        for ref, jpg in pairs:
            subprocess.run(["vips", "jpegsave", ref, jpg, f"--Q={quality}", "--strip"], check=True)
    else:
        options = {"quality": quality}
        if name == "mozjpeg":
            options["mozjpeg"] = True
        subprocess.run(["node", os.path.join(HERE, "sharp_encode.js"), json.dumps(options)],
                       input="".join(f"{r} {j}\n" for r, j in pairs), text=True, check=True,
                       env=dict(os.environ, NODE_PATH=os.path.join(args.sharp, "node_modules")))
    return pairs


def sharp_ready(args):
    if not args.sharp:
        return "no --sharp folder"
    done = subprocess.run(["node", "-e", "require('sharp')"], capture_output=True, text=True,
                          env=dict(os.environ, NODE_PATH=os.path.join(args.sharp, "node_modules")))
    return None if done.returncode == 0 else "sharp not found under " + args.sharp


def one_corpus(corpus, args):
    refs = study.references(corpus, os.path.join(args.work, "refs"), args.width)
    runs = {}
    s = study.Study(args.build, refs)
    try:
        runs["today"] = {q: s.run(study.annex_k(q)) for q in QUALITIES}
        runs["own"] = {q: s.run_own(q) for q in QUALITIES}
    finally:
        s.close()
    why = sharp_ready(args)
    names = ["vips"] + (["sharp", "mozjpeg"] if why is None else [])
    if why:
        print(f"output_size: sharp left out: {why}", file=sys.stderr)
    work = tempfile.mkdtemp(dir=args.work)
    butter = {}
    try:
        for name in names:
            runs[name] = {}
            for q in QUALITIES:
                pairs = external(name, refs, q, work, args)
                runs[name][q] = score_files(args.build, pairs)
                if args.butteraugli and q == 85:
                    butter[name] = butteraugli(pairs)
        if args.butteraugli:
            for name, line in (("today", " ".join(str(v) for v in [420, 0] + sum(study.annex_k(85), []))),
                               ("own", "own 85")):
                folder = os.path.join(work, name)
                os.makedirs(folder)
                # jpeg_study -save writes the setting's files.
                subprocess.run([os.path.join(args.build, "jpeg_study"), "-save", folder] + [p for _, p in refs],
                               input=line + "\n", capture_output=True, text=True, check=True)
                butter[name] = butteraugli([(p, os.path.join(folder, f"{i}.jpg")) for i, (_, p) in enumerate(refs)])
    finally:
        shutil.rmtree(work)
    return refs, runs, butter


def summary(refs, runs, butter):
    """The figures of one corpus: per encoder its bytes at today's mean score
    (a ratio of today's, None out of range), its mean score at quality 85
    and its butteraugli; and the own encoder's worst image."""
    today85 = runs["today"][85]
    target = study.mean([sc for _, sc in today85])
    tb = sum(b for b, _ in today85)
    rows = {}
    for name, by_q in runs.items():
        b = study.at_score(list(by_q.values()), target)
        rows[name] = (b / tb if b else None, study.mean([sc for _, sc in by_q[85]]), butter.get(name))
    own85 = runs["own"][85]
    worst = min((own85[i][1] - today85[i][1], refs[i][0]) for i in range(len(refs)))
    own_runs = list(runs["own"].values())
    worst_bytes = max((study.bytes_at_image_score(own_runs, i, today85[i][1]) / today85[i][0], refs[i][0])
                      for i in range(len(refs)))
    return {"images": len(refs), "today_bytes": tb, "target": target, "rows": rows, "worst": worst,
            "worst_bytes": worst_bytes}


def markdown(corpus, fig):
    """The corpus's table in Markdown."""
    lines = [f"{os.path.basename(corpus.rstrip('/'))}: {fig['images']} images at 800 wide, today "
             f"{fig['today_bytes']:,} bytes at mean SSIMULACRA2 {fig['target']:.2f}.", "",
             "| encoder | bytes at today's mean score | mean score at quality 85 | butteraugli at 85 |",
             "|---|---|---|---|"]
    for name, (ratio, score, butter) in fig["rows"].items():
        lines.append(f"| {name} | {f'{ratio:.4f} x' if ratio else 'out of range'} | {score:.2f} | "
                     f"{f'{butter:.3f}' if butter is not None else '-'} |")
    lines += ["", f"own at quality 85: worst image {fig['worst'][0]:+.2f} points ({fig['worst'][1]}); worst bytes "
              f"at an image's own equal score {fig['worst_bytes'][0]:.4f} x ({fig['worst_bytes'][1]})."]
    return "\n".join(lines)


def measure(corpora, args):
    """Every corpus measured: {corpus: (refs, runs, butteraugli, figures)}."""
    os.makedirs(args.work, exist_ok=True)
    results = {}
    for corpus in corpora:
        refs, runs, butter = one_corpus(corpus, args)
        results[corpus] = (refs, runs, butter, summary(refs, runs, butter))
    if args.chart:
        chart(args.chart, results)
    return results


def chart(path, results):
    """Mean score against bytes relative to today's at quality 85, one panel
    per corpus, one line per encoder over the qualities."""
    w, h, pad = 460, 340, 50
    panels = []
    for n, (corpus, (refs, runs, _, _)) in enumerate(results.items()):
        tb = sum(b for b, _ in runs["today"][85])
        pts = {name: [(sum(b for b, _ in r) / tb, study.mean([sc for _, sc in r])) for _, r in sorted(by_q.items())]
               for name, by_q in runs.items()}
        xs = [x for p in pts.values() for x, _ in p]
        ys = [y for p in pts.values() for _, y in p]
        x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
        ox = n * w

        def px(x):
            return ox + pad + (x - x0) / (x1 - x0) * (w - 2 * pad)

        def py(y):
            return h - pad - (y - y0) / (y1 - y0) * (h - 2 * pad)
        g = [f'<text x="{ox + w / 2}" y="20" text-anchor="middle" font-size="14">{os.path.basename(corpus.rstrip("/"))}'
             f' ({len(refs)} images, 800 wide)</text>',
             f'<line x1="{ox + pad}" y1="{h - pad}" x2="{ox + w - pad}" y2="{h - pad}" stroke="black"/>',
             f'<line x1="{ox + pad}" y1="{pad}" x2="{ox + pad}" y2="{h - pad}" stroke="black"/>',
             f'<text x="{ox + w / 2}" y="{h - 12}" text-anchor="middle" font-size="11">bytes / today\'s at quality 85'
             f' ({x0:.2f}..{x1:.2f})</text>',
             f'<text x="{ox + 14}" y="{h / 2}" font-size="11" transform="rotate(-90 {ox + 14} {h / 2})"'
             f' text-anchor="middle">mean SSIMULACRA2 ({y0:.1f}..{y1:.1f})</text>']
        for i, (name, p) in enumerate(pts.items()):
            c = COLOURS.get(name, "black")
            g.append(f'<polyline fill="none" stroke="{c}" stroke-width="2" points="' +
                     " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in p) + '"/>')
            g.append(f'<text x="{ox + w - pad - 60}" y="{pad + 14 * i + 10}" font-size="11" fill="{c}">{name}</text>')
        panels.append("\n".join(g))
    with open(path, "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{w * len(panels)}" height="{h}" '
                f'font-family="DejaVu Sans, sans-serif">\n<rect width="100%" height="100%" fill="white"/>\n' +
                "\n".join(panels) + "\n</svg>\n")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--work", default="/tmp/output-size")
    ap.add_argument("--width", type=int, default=800)
    ap.add_argument("--sharp", help="a folder whose node_modules holds sharp")
    ap.add_argument("--butteraugli", action="store_true")
    ap.add_argument("--chart")
    ap.add_argument("corpus", nargs="+")
    args = ap.parse_args(argv)
    for corpus, (_, _, _, fig) in measure(args.corpus, args).items():
        print("\n" + markdown(corpus, fig))


if __name__ == "__main__":
    main(sys.argv[1:])
