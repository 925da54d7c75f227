"""The report: its Markdown tables, the targets checked, the run's
environment, and the introduction of docs/benchmarks.md."""

import os
import subprocess
import sys

from anchors import SHARP_IN_FLIGHT
from measure import PYTHON, ROOT, failed, jpegs, med, rel

# The anchors pixtrim is compared with, in the order of the ratio tables.
ANCHORS = (("vips", "vipsthumbnail"), ("sharp", "sharp"), ("pillow", "Pillow"),
           ("floor", "decode floor"))

INTRO = """\
# Benchmarks

`make bench` measures pixtrim side by side with the tools people use instead,
in the same run and on the same files:

- **vipsthumbnail** (libvips, Debian `libvips-tools`): shrink-on-load,
  Lanczos-3, Q85, metadata stripped; one process for the batch
  (`bench/vips_batch.sh`).
- **sharp** (npm `sharp`, Node.js, with the libvips of its prebuilt
  `@img/sharp-libvips-*` package): resize to the width, Q85, two files in
  flight (`bench/sharp_batch.js`). The benchmark installs it from the npm
  registry into `bench-work/sharp/` the first time; where that cannot be
  done, it says why and measures the others.
- **Pillow** (Debian `python3-pil`): DCT-domain draft decode, then Lanczos,
  Q85 (`bench/pil_batch.py`).
- **decode floor**: libjpeg-turbo's `djpeg -scale 1/8` entropy-decodes every
  file and throws the pixels away, one file at a time
  (`bench/floor_decode.sh`). Huffman decoding is serial within a file, so a
  resizer that entropy-decodes every file, one core a file, spends at least
  this much CPU.

The corpus is built by `bench/corpus.sh` from Debian's `mate-backgrounds`
package (16 photos and artworks, 1280 x 1024 to 5640 x 3172, five of them
progressive); it is resized at the default size (800 wide) and at 200 wide.
The large file (`bench/large_photo.py`) is the corpus's largest photo
cropped to 3:2, enlarged to 9600 x 6400 (61 megapixels) with a little grain
so that it compresses like a photo, and written by `cjpeg` as a baseline
JPEG at quality 95 (about 3 bits a pixel, like a camera's fine JPEG) twice:
with a restart marker every 8 MCU rows (`cjpeg -restart 8`, which counts MCU
rows; the benchmark checks the file's DRI marker) and without; each is timed
alone in a folder of its own. `--big` of `corpus.sh` makes a
100-megapixel baseline JPEG from the same photo with ImageMagick; the
many-small-files set is cut from the corpus by `bench/small_corpus.py`. The
alone section times the corpus's 18-megapixel progressive photo
(`Elephants_5640x3172.jpg`) alone in a folder, where pixtrim has no other
file for the second core and decodes the photo's scans on both, beside
pixtrim held to one core (`taskset -c 0`). The second corpus, kept aside as
a check rather than a set to tune for, is built by `bench/second_corpus.sh`
from the JPEG wallpapers of Debian's `plasma-workspace-wallpapers` and
`ukui-wallpapers` (27 distinct pictures, 1280 x 800 to 5120 x 2880, four of
them progressive); it runs only when asked for (`--section second`). All of
it is cached in `bench-work/` (not in git).

Each tool runs as its own process, in rounds (every tool once a round), with
a fresh output directory outside the sources. Wall seconds are timed around
the process; CPU seconds (user + system) and peak RSS are those that GNU
`time` reports (`wait4`'s resource usage, which covers the process and every
child it waited for; peak RSS is the largest of them, not a sum). The figures
are medians over the runs; the ratios are of pixtrim's medians to each
anchor's, from the same run. The tools run at a raised scheduling priority
(nice -10 in a scheduling group of their own, where allowed), so that other
work on the machine disturbs their wall times less. Mean SSIM is against an
exact reference (full-size decode and Lanczos to the output's size,
`bench/quality.py`). Absolute times drift between machines and between runs:
compare the ratios, which come from one run.

The entropy section times the Huffman decoding of the corpus's progressive
files alone, per kind of scan (DC first, DC refinement, AC first, AC
refinement), with libjpeg-turbo's own decoder and with pixtrim's
(`src/codec/jpeg/entropy/progressive_entropy.h`), on the path this machine takes
(BMI2 or portable) and on the portable one: `build/entropy_speed` (made by
`make bench`, source `bench/entropy_speed.cpp`) reads each file in libjpeg's
buffered-image mode and takes the thread's CPU time from a scan's start to
its end, in process, with the coefficient arrays zeroed beforehand; medians
of at least 5 runs (1 with `--quick`). MB/s are megabytes of entropy-coded
data (the bytes between a scan's header and the next marker) a second.

The formats section (`bench/formats.py`) writes four photos of the corpus
(1280 x 1024 to 3840 x 2160) in each format pixtrim may meet behind a `.jpg`
name, with Debian's encoders: PNG (ImageMagick), WebP lossy (`cwebp -q 80`)
and lossless (`cwebp -lossless`), HEIC (`heif-enc -q 75`, x265) and AVIF
(`heif-enc -A -q 75`, aom), JPEG 2000 (`opj_compress -r 20`, a JP2 file),
TIFF (ImageMagick, LZW, RGB), GIF (ImageMagick, 256 colours) and BMP
(ImageMagick, 24 bits); each file keeps the photo's `.jpg` name, each format
a folder of its own, made once. pixtrim and vipsthumbnail resize every folder
at 800 and at 200 wide in the same rounds; the report gives a row a format
with pixtrim's medians over vipsthumbnail's (wall, CPU, peak RSS), and the
loader libvips reads it with (BMP goes through ImageMagick's); a format that
vipsthumbnail cannot read is marked so and left unchecked. The targets, for
every format but JPEG and PNG (the references, timed here beside the others):
wall and peak RSS no more than vipsthumbnail's at both widths. A pixtrim run
that prints a `Skipped` line has failed, and the format is reported as
skipped by pixtrim rather than timed.

Run it with `make bench` (all sections, 3 runs each), `make bench
ARGS="--quick"` (one run each), `make bench ARGS="--section corpus"` (also
`thumb`, `alone`, `large`, `big`, `small`, `entropy`, `formats`, `output`
(the encoders' bytes at equal SSIMULACRA2, docs/encoder.md), `encoder` (the
program's own encoder against its plain one); `second`, the corpus kept
aside, runs only when named), `--runs N`; `--write-docs`
rewrites this file with the report below and the chart `benchmarks.svg` (and
`benchmarks.png`) beside it.
"""


class Group:
    """pixtrim and the anchors doing the same work, for the ratio table."""

    def __init__(self, name, tools):
        self.name = name
        self.pixtrim = next(t for t in tools if t.role == "pixtrim")
        self.anchors = {t.role: t for t in tools if t.role != "pixtrim"}


class Section:
    def __init__(self, key, title, tools, groups):
        self.key, self.title, self.tools, self.groups = key, title, tools, groups
        # Or, in place of tools' seconds: rows of (label, [(series, value,
        # colour)]) drawn as bars of their own unit (the entropy section).
        self.bars = None


def fmt(value, digits=2):
    return "n/a" if value is None else f"{value:.{digits}f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def tool_rows(tools, ssim=None):
    rows = []
    for t in tools:
        walls = [s["wall"] for s in t.samples]
        row = [t.label]
        if failed(t):
            row[0] += " (FAILED)"
        row += [fmt(med(t, "wall")), fmt(med(t, "cpu")), fmt(med(t, "rss"), 1),
                f"{t.samples[-1]['bytes']:,}" if t.out else "n/a"]
        if ssim is not None:
            row.append(fmt(ssim.get(t.key), 4))
        row.append(f"{min(walls):.2f}-{max(walls):.2f}")
        rows.append(row)
    return rows


def tools_table(tools, ssim=None):
    header = ["tool", "wall s", "CPU s", "peak RSS MiB", "output bytes"]
    if ssim is not None:
        header.append("mean SSIM")
    return table(header + ["wall min-max"], tool_rows(tools, ssim))


def ratio_table(groups):
    """pixtrim's medians over each anchor's: wall, CPU and peak RSS, a row
    each (a row each per group when the section has several)."""
    present = [(k, name) for k, name in ANCHORS if any(k in g.anchors for g in groups)]
    rows = []
    for g in groups:
        for name, field in (("wall", "wall"), ("CPU", "cpu"), ("peak RSS", "rss")):
            row = [f"{name}, {g.name}" if len(groups) > 1 else name]
            for k, _ in present:
                a = g.anchors.get(k)
                row.append(f"{ratio(med(g.pixtrim, field), med(a, field)):.2f}" if a else "n/a")
            rows.append(row)
    return table(["pixtrim /"] + [name for _, name in present], rows)


def commands(tools):
    return "\n".join(f"- {t.label}: `{t.shown()}`" for t in tools)


def ratio(a, b):
    return a / b if b else float("inf")


class Report:
    def __init__(self):
        self.parts = []
        self.targets = []  # [target, measured, limit, result]
        self.sections = []  # Section, for the chart

    def add(self, text):
        self.parts.append(text)

    def target(self, name, measured, limit, met):
        result = "met" if met else "**NOT MET**"
        self.targets.append([name, measured, limit, result])
        print(f"bench: target {name}: {measured} ({limit}): {result.strip('*')}",
              file=sys.stderr, flush=True)

    def unchecked(self, name, limit, why):
        self.targets.append([name, "n/a", limit, f"not checked: {why}"])
        print(f"bench: target {name} ({limit}): not checked: {why}", file=sys.stderr, flush=True)

    def ratio_target(self, name, a, b, field, limit, why=None):
        """pixtrim's median of FIELD over B's, against LIMIT; B None: not checked."""
        if a is None or b is None:
            self.unchecked(name, f"<= {limit:.2f}", why or "tool not measured")
            return
        r = ratio(med(a, field), med(b, field))
        self.target(name, f"{r:.2f}", f"<= {limit:.2f}", r <= limit)


def corpus_info(directory):
    names = jpegs(directory)
    size = sum(os.path.getsize(os.path.join(directory, n)) for n in names)
    files = "1 file" if len(names) == 1 else f"{len(names)} files"
    return f"{files}, {size / 1e6:.1f} MB in `{rel(directory)}`"


def output_of(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.strip()
    except OSError:
        return "?"


def setting(cache, name):
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "?"


def environment(args, pixtrim):
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    args.commit = output_of(["git", "-C", ROOT, "log", "-1", "--format=%h"])
    commit = output_of(["git", "-C", ROOT, "log", "-1", "--format=%h %s"])
    dirty = output_of(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no",
                       "--", "src", "CMakeLists.txt"])
    build_type = setting(os.path.join(os.path.dirname(pixtrim), "CMakeCache.txt"),
                         "CMAKE_BUILD_TYPE")
    pillow = output_of([PYTHON, "-c", "import PIL; print(PIL.__version__)"])
    turbo = output_of(["dpkg-query", "-W", "-f=${Version}", "libjpeg62-turbo"])
    load = os.getloadavg()[0]
    if args.sharp:
        sharp = (f"sharp {args.sharp['version']} (its libvips {args.sharp['vips']}, "
                 f"Node.js {args.sharp['node']}, {SHARP_IN_FLIGHT} files in flight)")
    else:
        sharp = f"sharp left out: {args.sharp_why}"
    lines = [
        f"- Date: {args.started:%Y-%m-%d %H:%M} UTC",
        f"- Command: `{args.command}`",
        f"- Machine: {model}, {os.cpu_count()} cores; load average at start {load:.2f}",
        f"- pixtrim: `{rel(pixtrim)}` ({build_type} build) at commit {commit}"
        + (" with uncommitted changes in src/" if dirty else ""),
        f"- Anchors: {output_of(['vips', '--version'])}, {sharp}, Pillow {pillow}, "
        f"libjpeg-turbo {turbo} (djpeg)",
        f"- Runs: {args.runs} of each tool per section, in rounds, at {args.priority}",
    ]
    if args.note:
        lines.insert(0, f"- **Note: {args.note}**")
    if load > 0.5:
        lines.append("- Warning: the machine was busy when the run started; times may be high.")
    return "\n".join(lines)
