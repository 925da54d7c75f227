#!/usr/bin/python3
"""pixtrim side by side with vipsthumbnail, sharp, Pillow and the JPEG decode floor.

usage: bench.py [--quick] [--runs N]
                [--section corpus|thumb|alone|large|big|small|entropy|second ...]
                [--build DIR] [--work DIR] [--no-quality] [--no-sharp]
                [--note TEXT] [--write-docs]

Sections (all by default; --section may repeat or take a comma list):
  corpus  the 16 photos of corpus.sh at the default size (800 wide)
  thumb   the same photos at 200 wide (-width 200)
  alone   the corpus's largest progressive photo (18 megapixels) alone in a
          folder, at the default size: pixtrim on both cores and on one
          (taskset -c 0)
  large   one 9600 x 6400 photo-like baseline JPEG with a restart marker
          every 8 MCU rows, and the same picture without restart markers,
          each alone in a folder of its own, at the default size
  big     the 100-megapixel baseline JPEG of corpus.sh --big, alone, at the
          default size and at half size (-ratio 50)
  small   1,000 JPEGs of 1024 x 768, and the first 100 of them
  entropy the corpus's progressive files: entropy decoding per scan kind,
          libjpeg-turbo's decoder and pixtrim's, by build/entropy_speed
  second  only when asked for: a second corpus kept aside (second_corpus.sh:
          the JPEG wallpapers of Debian's plasma-workspace-wallpapers and
          ukui-wallpapers) at the default size, with the corpus's targets
Every tool runs as its own process, in rounds (each tool once a round), on
the same files, with a fresh output directory outside the sources each run.
Wall time is measured around the process; CPU time (user + system) and peak
RSS are those that GNU time reports for it (wait4's resource usage, which
covers the process and every child it waited for). Figures are medians.
sharp is installed from the npm registry into the work directory the first
time; where that fails, the benchmark says why and goes on without it.
"""

import argparse
import datetime
import html
import json
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import textwrap
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import large_photo  # noqa: E402  (the marker check of the large section's files)

PYTHON = "/usr/bin/python3"  # Debian's, which has python3-pil and python3-skimage
PRIORITY = -10  # scheduling priority of the measured processes, where allowed
SHARP_IN_FLIGHT = 2  # files sharp resizes at once: one a core on the 2-core machines
LARGE_PHOTO = "Elephants_5640x3172.jpg"  # the corpus photo the large file is made from
RESTART_ROWS = 8  # MCU rows between restart markers in the large file
SECTIONS = ("corpus", "thumb", "alone", "large", "big", "small", "entropy", "second")
# Run only when asked for: the second corpus is a check kept aside.
ASKED_ONLY = ("second",)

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
(`src/codec/jpeg/progressive_entropy.h`), on the path this machine takes
(BMI2 or portable) and on the portable one: `build/entropy_speed` (made by
`make bench`, source `bench/entropy_speed.cpp`) reads each file in libjpeg's
buffered-image mode and takes the thread's CPU time from a scan's start to
its end, in process, with the coefficient arrays zeroed beforehand; medians
of at least 5 runs (1 with `--quick`). MB/s are megabytes of entropy-coded
data (the bytes between a scan's header and the next marker) a second.

Run it with `make bench` (all sections, 3 runs each), `make bench
ARGS="--quick"` (one run each), `make bench ARGS="--section corpus"` (also
`thumb`, `alone`, `large`, `big`, `small`, `entropy`; `second`, the corpus
kept aside, runs only when named), `--runs N`; `--write-docs` rewrites this
file with the report below and the chart `benchmarks.svg` (and
`benchmarks.png`) beside it.
"""


class Tool:
    """One command to measure: a batch over SRC, writing into OUT."""

    def __init__(self, key, label, argv, src, out=None, cwd=None, expect=None, env=None,
                 role=None):
        self.key, self.label, self.argv = key, label, argv
        self.src, self.out, self.cwd = src, out, cwd
        self.expect = expect  # outputs a complete run leaves; None: no outputs
        self.env = env  # variables added to the environment, shown in the command
        self.role = role  # "pixtrim" or the anchor's key
        self.samples = []

    def shown(self):
        """The command as a user would type it from the repository's root."""
        text = " ".join(shlex.quote(rel(a, self.cwd or ROOT)) for a in self.argv)
        if self.env:
            text = " ".join(f"{k}={shlex.quote(rel(v, self.cwd or ROOT))}"
                            for k, v in self.env.items()) + " " + text
        if self.cwd:
            text = f"cd {rel(self.cwd)} && {text}"
        return text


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


def rel(path, start=ROOT):
    """A path inside the repository, relative to START; others as they are."""
    if isinstance(path, str) and os.path.isabs(path) and path.startswith(ROOT + os.sep):
        return os.path.relpath(path, start)
    return path


def jpegs(directory):
    return sorted(n for n in os.listdir(directory) if n.lower().endswith((".jpg", ".jpeg")))


def measure(tool, log_dir):
    if tool.out:
        shutil.rmtree(tool.out, ignore_errors=True)
        os.makedirs(tool.out)
    os.sync()  # the last run's writes go to disk now, not during this one
    log_path = os.path.join(log_dir, tool.key + ".log")
    usage_path = os.path.join(log_dir, tool.key + ".usage")
    # GNU time reports the usage of its child, which it forks from its own
    # small image. A process forked from this script would carry the
    # script's resident size into its peak, whatever it runs.
    argv = ["/usr/bin/time", "-f", "%U %S %M", "-o", usage_path] + tool.argv
    env = dict(os.environ, **tool.env) if tool.env else None
    with open(log_path, "wb") as log:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=tool.cwd, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, env=env, preexec_fn=prioritised)
        try:
            proc.wait()
        except BaseException:  # Control-C reaches this script alone: end the tool too
            os.killpg(proc.pid, signal.SIGKILL)
            raise
        wall = time.perf_counter() - start
    with open(usage_path) as f:
        user, system, rss_kib = f.read().split("\n")[-2].split()
    sample = {
        "wall": wall,
        "cpu": float(user) + float(system),
        "rss": int(rss_kib) / 1024.0,
        "bytes": None,
        "problem": None,
    }
    if proc.returncode != 0:
        sample["problem"] = f"exit status {proc.returncode} (see {rel(log_path)})"
    if tool.out:
        outs = [n for n in os.listdir(tool.out) if n.endswith("_s.jpg")]
        sample["bytes"] = sum(os.path.getsize(os.path.join(tool.out, n)) for n in outs)
        if len(outs) != tool.expect and not sample["problem"]:
            sample["problem"] = f"{len(outs)} outputs, expected {tool.expect} (see {rel(log_path)})"
    return sample


def prioritised():
    """In a measured tool's process, before it starts: a session of its own,
    and so a scheduling group of its own (the kernel's autogroup: a nice value
    counts only inside its group), put ahead of whatever else the machine
    runs where that is allowed. On an idle machine this changes nothing."""
    os.setsid()
    try:
        os.setpriority(os.PRIO_PROCESS, 0, PRIORITY)
        with open("/proc/self/autogroup", "w") as f:
            f.write(str(PRIORITY))
    except OSError:
        pass


def priority_reached():
    done = subprocess.run(["sh", "-c", "cat /proc/self/autogroup 2>/dev/null; nice"],
                          capture_output=True, text=True, preexec_fn=prioritised)
    lines = done.stdout.split()
    return f"nice {lines[-1]}" + (f", autogroup nice {lines[-2]}" if len(lines) > 1 else "")


def warm(directory):
    """Reads the sources once, so that no tool pays for the first disk read."""
    for n in jpegs(directory):
        with open(os.path.join(directory, n), "rb") as f:
            while f.read(1 << 20):
                pass


def run_rounds(section, tools, runs, log_dir):
    for t in tools:
        t.samples = []
    for r in range(runs):
        for t in tools:
            s = measure(t, log_dir)
            t.samples.append(s)
            note = f"  FAILED: {s['problem']}" if s["problem"] else ""
            print(f"bench: {section} run {r + 1}/{runs}: {t.label}: {s['wall']:.2f} s wall, "
                  f"{s['cpu']:.2f} s CPU, {s['rss']:.0f} MiB{note}", file=sys.stderr, flush=True)


def med(tool, field):
    return statistics.median(s[field] for s in tool.samples)


def failed(tool):
    return next((s["problem"] for s in tool.samples if s["problem"]), None)


def quality(tool, cache):
    """Mean SSIM of the last run's outputs."""
    done = subprocess.run([PYTHON, os.path.join(BENCH, "quality.py"), tool.src, tool.out,
                           "--cache", cache], capture_output=True, text=True)
    last = done.stdout.strip().splitlines()[-1:] if done.returncode == 0 else []
    words = last[0].split() if last else []
    if "mean_ssim" not in words:
        print(f"bench: quality.py failed for {tool.label}:\n{done.stdout}{done.stderr}",
              file=sys.stderr)
        return None
    return float(words[words.index("mean_ssim") + 1])


def measure_quality(args, tools):
    ssim = {}
    if not args.no_quality:
        cache = os.path.join(args.work, "quality-cache")
        for t in tools:
            if t.out and not failed(t):
                ssim[t.key] = quality(t, cache)
    return ssim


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


def image_width(path):
    done = subprocess.run(["vipsheader", "-f", "width", path], capture_output=True, text=True,
                          check=True)
    return int(done.stdout)


# sharp -----------------------------------------------------------------------

def sharp_spec(node_version):
    """The sharp release line for this Node.js: 0.35 needs Node.js 20.9 or
    later, 0.34 runs on 18.17 and later (Debian 12's own Node.js is 18)."""
    try:
        major, minor = (int(x) for x in node_version.lstrip("v").split(".")[:2])
    except ValueError:
        return None
    if (major, minor) >= (20, 9):
        return "0.35"
    if (major, minor) >= (18, 17):
        return "0.34"
    return None


def sharp_setup(args):
    """Installs sharp from the npm registry into WORK/sharp once. Sets
    args.sharp to {"node_path", "version", "vips"}, or to None with the
    reason in args.sharp_why."""
    args.sharp, args.sharp_why = None, None
    if args.no_sharp:
        args.sharp_why = "--no-sharp"
        return
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        args.sharp_why = "no Node.js/npm on this machine (" + \
            ", ".join(n for n, p in (("node", node), ("npm", npm)) if not p) + " not found)"
        return
    node_version = subprocess.run([node, "--version"], capture_output=True,
                                  text=True).stdout.strip()
    line = sharp_spec(node_version)
    if line is None:
        args.sharp_why = f"Node.js {node_version} is older than sharp needs (18.17)"
        return
    folder = os.path.join(args.work, "sharp")
    modules = os.path.join(folder, "node_modules")
    probe = ("const s = require('sharp');"
             "console.log(JSON.stringify({sharp: s.versions.sharp, vips: s.versions.vips}))")

    def installed():
        done = subprocess.run([node, "-e", probe], capture_output=True, text=True,
                              env=dict(os.environ, NODE_PATH=modules), cwd=folder)
        if done.returncode != 0:
            return None, (done.stderr.strip().splitlines() or ["require('sharp') failed"])[-1]
        versions = json.loads(done.stdout.strip().splitlines()[-1])
        if not versions["sharp"].startswith(line + "."):
            return None, f"sharp {versions['sharp']} installed, {line} wanted"
        return versions, None

    os.makedirs(folder, exist_ok=True)
    versions, why = installed() if os.path.isdir(modules) else (None, "not installed yet")
    if versions is None:
        # A package.json of its own, so that npm installs here and not into a
        # project further up.
        with open(os.path.join(folder, "package.json"), "w") as f:
            f.write('{"name": "pixtrim-bench-sharp", "private": true}\n')
        print(f"bench: installing sharp@{line} from the npm registry into {rel(folder)} "
              f"({why})", file=sys.stderr, flush=True)
        try:
            done = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--loglevel=error",
                                   f"sharp@{line}"], cwd=folder, capture_output=True, text=True,
                                  timeout=600)
            npm_says = (done.stdout + done.stderr).strip().splitlines()
            ok = done.returncode == 0
        except subprocess.TimeoutExpired:
            npm_says, ok = ["npm install did not finish in 10 minutes"], False
        if not ok:
            args.sharp_why = "npm install sharp failed: " + " / ".join(npm_says[-3:])
            return
        versions, why = installed()
        if versions is None:
            args.sharp_why = f"sharp installed but does not load: {why}"
            return
    # sharp's own libvips comes as packages of the @img scope, one per
    # platform; name the ones that loaded.
    scope = os.path.join(modules, "@img")
    binaries = sorted(n for n in os.listdir(scope) if n.startswith("sharp-")) \
        if os.path.isdir(scope) else []
    args.sharp = {"node_path": modules, "version": versions["sharp"], "vips": versions["vips"],
                  "node": node_version, "binaries": binaries}
    print(f"bench: sharp {versions['sharp']} (libvips {versions['vips']}, "
          f"{', '.join('@img/' + b for b in binaries)}) on Node.js {node_version}",
          file=sys.stderr, flush=True)


# The tools -------------------------------------------------------------------

def standard_tools(args, pixtrim, src, out, expect, width=None, pixtrim_args=None, tag="",
                   label="", pillow=True, floor=True):
    """pixtrim and the anchors over SRC, each writing into OUT/<key><TAG>.
    WIDTH: the anchors' width, and pixtrim's -width unless PIXTRIM_ARGS is
    given (then shown in its label); None leaves every tool at its default
    (800 wide). TAG ends the keys (the names of the logs), LABEL the labels."""
    def o(key):
        return os.path.join(out, key + tag)

    w = [] if width is None else [str(width)]
    shown = "" if pixtrim_args is None else " " + " ".join(pixtrim_args)
    if pixtrim_args is None:
        pixtrim_args = [] if width is None else ["-width", str(width)]
    tools = [
        Tool("pixtrim" + tag, "pixtrim" + shown + label,
             [pixtrim] + pixtrim_args + ["-destdir", o("pixtrim")], src, o("pixtrim"),
             cwd=src, expect=expect, role="pixtrim"),
        Tool("vips" + tag, "vipsthumbnail" + label,
             [os.path.join(BENCH, "vips_batch.sh"), src, o("vips")] + w, src, o("vips"),
             expect=expect, role="vips"),
    ]
    if args.sharp:
        tools.append(Tool("sharp" + tag, "sharp" + label,
                          ["node", os.path.join(BENCH, "sharp_batch.js"), src, o("sharp"),
                           str(width or 800), str(SHARP_IN_FLIGHT)], src, o("sharp"),
                          expect=expect, env={"NODE_PATH": args.sharp["node_path"]},
                          role="sharp"))
    if pillow:
        tools.append(Tool("pillow" + tag, "Pillow" + label,
                          [PYTHON, os.path.join(BENCH, "pil_batch.py"), src, o("pillow")] + w,
                          src, o("pillow"), expect=expect, role="pillow"))
    if floor:
        tools.append(Tool("floor" + tag, "decode floor" + label,
                          [os.path.join(BENCH, "floor_decode.sh"), src], src, role="floor"))
    return tools


def sharp_target(report, args, name, p, tools, limit):
    sharp = next((t for t in tools if t.role == "sharp"), None)
    report.ratio_target(name, p, sharp, "wall", limit,
                        why=f"sharp left out ({args.sharp_why})" if not sharp else None)


def by_role(tools, role):
    return next((t for t in tools if t.role == role), None)


def size_section(args, report, pixtrim, key, width, corpus="corpus", builder="corpus.sh",
                 title=None):
    """A corpus at one width: the default size (WIDTH None) or -width WIDTH."""
    src = os.path.join(args.work, corpus)
    subprocess.run([os.path.join(BENCH, builder), src], check=True)
    out = os.path.join(args.work, "out", key)
    tools = standard_tools(args, pixtrim, src, out, len(jpegs(src)), width=width,
                           tag="" if width is None else f"-w{width}")
    warm(src)
    run_rounds(key, tools, args.runs, args.logs)
    ssim = measure_quality(args, tools)
    if title is None:
        title = "Corpus: default size (800 wide)" if width is None else \
            f"Corpus: thumbnails (-width {width})"
    groups = [Group("", tools)]
    report.add(f"## {title}\n\n{corpus_info(src)}; {args.runs} run(s) each.\n\n" +
               tools_table(tools, ssim) + "\n\nRatios of pixtrim's medians:\n\n" +
               ratio_table(groups) + "\n\nCommands:\n\n" + commands(tools))
    report.sections.append(Section(key, title, tools, groups))
    return tools, ssim


def default_size_targets(args, report, tools, name):
    p, v, fl = (by_role(tools, r) for r in ("pixtrim", "vips", "floor"))
    report.ratio_target(f"{name}: wall / vipsthumbnail", p, v, "wall", 0.38)
    sharp_target(report, args, f"{name}: wall / sharp", p, tools, 0.60)
    report.ratio_target(f"{name}: CPU / decode floor", p, fl, "cpu", 0.85)
    report.ratio_target(f"{name}: peak RSS / vipsthumbnail", p, v, "rss", 0.60)
    report.ratio_target(f"{name}: peak RSS / decode floor", p, fl, "rss", 2.00)
    return p, v


def section_second(args, report, pixtrim):
    tools, _ = size_section(args, report, pixtrim, "second", None, corpus="second",
                            builder="second_corpus.sh",
                            title="Second corpus (kept aside): default size (800 wide)")
    default_size_targets(args, report, tools, "second corpus, default size")
    return tools


def section_corpus(args, report, pixtrim):
    tools, ssim = size_section(args, report, pixtrim, "corpus", None)
    p, v = default_size_targets(args, report, tools, "default size")
    report.ratio_target("default size: wall / Pillow", p, by_role(tools, "pillow"), "wall", 0.50)
    if ssim.get(p.key) is not None and ssim.get(v.key) is not None:
        report.target("default size: mean SSIM vs vipsthumbnail's",
                      f"{ssim[p.key]:.4f} vs {ssim[v.key]:.4f}", ">=",
                      ssim[p.key] >= ssim[v.key])
    r = ratio(p.samples[-1]["bytes"], v.samples[-1]["bytes"])
    report.target("default size: output bytes / vipsthumbnail", f"{r:.2f}", "<= 1.10", r <= 1.10)
    return tools


def section_thumb(args, report, pixtrim):
    tools, _ = size_section(args, report, pixtrim, "thumb", 200)
    p, v, fl = (by_role(tools, r) for r in ("pixtrim", "vips", "floor"))
    report.ratio_target("200 wide: wall / vipsthumbnail", p, v, "wall", 0.40)
    sharp_target(report, args, "200 wide: wall / sharp", p, tools, 0.60)
    report.ratio_target("200 wide: CPU / decode floor", p, fl, "cpu", 0.75)
    return tools


def section_alone(args, report, pixtrim):
    corpus = os.path.join(args.work, "corpus")
    subprocess.run([os.path.join(BENCH, "corpus.sh"), corpus], check=True)
    src = os.path.join(args.work, "alone")
    os.makedirs(src, exist_ok=True)
    for name in os.listdir(src):
        if name != LARGE_PHOTO:
            sys.exit(f"bench: {rel(src)} holds more than {LARGE_PHOTO}: {name}")
    shutil.copyfile(os.path.join(corpus, LARGE_PHOTO), os.path.join(src, LARGE_PHOTO))
    out = os.path.join(args.work, "out", "alone")
    tools = standard_tools(args, pixtrim, src, out, 1, tag="-alone", pillow=False)
    one = Tool("pixtrim-one-core", "pixtrim on one core (taskset -c 0)",
               ["taskset", "-c", "0", pixtrim, "-destdir", os.path.join(out, "pixtrim-one-core")],
               src, os.path.join(out, "pixtrim-one-core"), cwd=src, expect=1, role="pixtrim-one-core")
    tools.insert(1, one)
    warm(src)
    run_rounds("alone", tools, args.runs, args.logs)
    groups = [Group("", [t for t in tools if t is not one])]
    with open(os.path.join(src, LARGE_PHOTO), "rb") as f:
        progressive = b"\xff\xc2" in f.read(1 << 16)
    title = "One progressive photo alone (18 MP), default size"
    report.add(f"## {title}\n\n{corpus_info(src)} ({'progressive' if progressive else 'baseline'}), "
               f"alone in a folder: the case where pixtrim has no other file to give the second "
               f"core, so the file's own scans take it; {args.runs} run(s) each.\n\n" +
               tools_table(tools) + "\n\nRatios of pixtrim's medians:\n\n" + ratio_table(groups) +
               f"\n\npixtrim on both cores over pixtrim on one: wall "
               f"{ratio(med(groups[0].pixtrim, 'wall'), med(one, 'wall')):.2f}, CPU "
               f"{ratio(med(groups[0].pixtrim, 'cpu'), med(one, 'cpu')):.2f}.\n\nCommands:\n\n" +
               commands(tools))
    report.sections.append(Section("alone", title, tools, groups))
    report.ratio_target("18-MP progressive photo alone: wall / pixtrim on one core",
                        groups[0].pixtrim, one, "wall", 0.60)
    return tools


def large_files(args):
    """The large picture with and without restart markers, each alone in a
    folder (made once, checked every time)."""
    marked = os.path.join(args.work, "large-restart")
    plain = os.path.join(args.work, "large-plain")
    mf, pf = os.path.join(marked, "large.jpg"), os.path.join(plain, "large.jpg")
    corpus = os.path.join(args.work, "corpus")
    photo = os.path.join(corpus, LARGE_PHOTO)
    stamp = os.path.join(args.work, "large.recipe")
    recipe = large_photo.recipe(photo, RESTART_ROWS)
    try:
        with open(stamp) as f:
            made = f.read().strip()
    except OSError:
        made = None
    if not (os.path.isfile(mf) and os.path.isfile(pf)) or made != recipe:
        subprocess.run([os.path.join(BENCH, "corpus.sh"), corpus], check=True)
        print("bench: making the 9600 x 6400 JPEG, with restart markers and without (once)",
              file=sys.stderr, flush=True)
        for d in (marked, plain):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        subprocess.run([PYTHON, os.path.join(BENCH, "large_photo.py"), photo, mf, pf,
                        str(RESTART_ROWS)], check=True)
        with open(stamp, "w") as f:
            f.write(recipe + "\n")
    for d in (marked, plain):
        extra = [n for n in os.listdir(d) if n != "large.jpg"]
        if extra:
            sys.exit(f"bench: {rel(d)} holds more than large.jpg: {', '.join(extra)}")
    code, width, height, per_row, interval = large_photo.markers(mf)
    large_photo.check(mf, RESTART_ROWS)
    large_photo.check(pf, 0)
    return marked, plain, (width, height, per_row, interval)


def section_large(args, report, pixtrim):
    marked, plain, (width, height, per_row, interval) = large_files(args)
    out = os.path.join(args.work, "out", "large")
    tm = standard_tools(args, pixtrim, marked, out, 1, tag="-restart",
                        label=", restart markers")
    tp = standard_tools(args, pixtrim, plain, out, 1, tag="-plain",
                        label=", no restart markers")
    tools = tm + tp
    warm(marked)
    warm(plain)
    run_rounds("large", tools, args.runs, args.logs)
    groups = [Group("restart markers", tm), Group("no restart markers", tp)]
    marked_over_plain = []
    for a, b in zip(tm, tp):
        marked_over_plain.append([a.label.split(",")[0]] + [
            f"{ratio(med(a, f), med(b, f)):.2f}" for f in ("wall", "cpu", "rss")])
    title = f"Large file: one {width} x {height} baseline JPEG, restart markers or none"
    report.add(f"## {title}\n\n{corpus_info(marked)} (a restart marker every {RESTART_ROWS} "
               f"MCU rows: DRI {interval} MCUs, {per_row} MCUs a row); {corpus_info(plain)} "
               f"(the same pixels, no restart markers); each alone in its folder, at the "
               f"default size; {args.runs} run(s) each.\n\n" +
               tools_table(tools) + "\n\nRatios of pixtrim's medians:\n\n" +
               ratio_table(groups) +
               "\n\nEach tool on the file with restart markers over the same tool on the file "
               "without:\n\n" +
               table(["tool", "wall", "CPU", "peak RSS"], marked_over_plain) +
               "\n\nCommands:\n\n" + commands(tools))
    report.sections.append(Section("large", "Large file (61 MP), restart markers or none",
                                   tools, groups))
    report.ratio_target("large file: wall with restart markers / without", tm[0], tp[0], "wall",
                        0.60)
    for t in (tm[0], tp[0]):
        report.target(f"large file: peak RSS, {t.label}", f"{med(t, 'rss'):.1f} MiB",
                      "<= 64 MiB", med(t, "rss") <= 64.0)
    return tools


def section_big(args, report, pixtrim):
    src = os.path.join(args.work, "big")
    subprocess.run([os.path.join(BENCH, "corpus.sh"), "--big", src], check=True)
    out = os.path.join(args.work, "out", "big")
    half = image_width(os.path.join(src, "big.jpg")) // 2
    full = standard_tools(args, pixtrim, src, out, 1, tag="-big")
    halves = standard_tools(args, pixtrim, src, out, 1, width=half,
                            pixtrim_args=["-ratio", "50"], tag="-big50", label=f", {half} wide",
                            floor=False)
    tools = full + halves
    warm(src)
    run_rounds("big", tools, args.runs, args.logs)
    groups = [Group("800 wide", full), Group(f"{half} wide", halves)]
    title = "Big: one 100-megapixel baseline JPEG"
    report.add(f"## {title}\n\n{corpus_info(src)}; {args.runs} run(s) each.\n\n" +
               tools_table(tools) + "\n\nRatios of pixtrim's medians:\n\n" +
               ratio_table(groups) + "\n\nCommands:\n\n" + commands(tools))
    report.sections.append(Section("big", "Big file (100 MP), 800 wide and half size", tools,
                                   groups))
    for t in (full[0], halves[0]):
        report.target(f"big file: peak RSS, {t.label}", f"{med(t, 'rss'):.1f} MiB", "<= 64 MiB",
                      med(t, "rss") <= 64.0)
    return tools


def small_sets(work):
    """The 1,000-file set (made once from the corpus) and its first 100."""
    sets = []
    for count in (1000, 100):
        d = os.path.join(work, f"small{count}")
        sets.append(d)
        if os.path.isdir(d):
            continue
        tmp = d + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        if count == 1000:
            corpus = os.path.join(work, "corpus")
            subprocess.run([os.path.join(BENCH, "corpus.sh"), corpus], check=True)
            print("bench: making 1,000 files of 1024 x 768 (once)", file=sys.stderr, flush=True)
            subprocess.run([PYTHON, os.path.join(BENCH, "small_corpus.py"), corpus, tmp, "1000"],
                           check=True)
        else:
            os.makedirs(tmp)
            for n in jpegs(sets[0])[:count]:
                os.link(os.path.join(sets[0], n), os.path.join(tmp, n))
        os.rename(tmp, d)
    return sets


def section_small(args, report, pixtrim):
    sets = small_sets(args.work)
    out = os.path.join(args.work, "out", "small")
    per_set = []
    for d in sets:
        n = len(jpegs(d))
        per_set.append(standard_tools(args, pixtrim, d, out, n, tag=str(n), label=f", {n} files",
                                      pillow=False))
        warm(d)
    tools = per_set[0] + per_set[1]
    run_rounds("small", tools, args.runs, args.logs)
    rows = [tool_rows([t])[0][:5] + [f"{1000 * med(t, 'wall') / len(jpegs(t.src)):.2f}"]
            for t in tools]
    per_file = [[a.label.split(",")[0], f"{ratio(med(a, 'wall'), med(b, 'wall')):.2f}",
                 f"{ratio(med(a, 'wall') / 1000, med(b, 'wall') / 100):.2f}"]
                for a, b in zip(*per_set)]
    groups = [Group("1,000 files", per_set[0]), Group("100 files", per_set[1])]
    title = "Many small files: 1024 x 768 JPEGs at the default size"
    report.add(f"## {title}\n\n"
               f"{corpus_info(sets[0])}; {corpus_info(sets[1])}; {args.runs} run(s) each.\n\n" +
               table(["tool", "wall s", "CPU s", "peak RSS MiB", "output bytes", "ms per file"],
                     rows) +
               "\n\nRatios of pixtrim's medians:\n\n" + ratio_table(groups) + "\n\n" +
               table(["tool", "wall 1,000 / wall 100", "time per file, 1,000 / 100"], per_file) +
               "\n\nCommands:\n\n" + commands(tools))
    # A panel each in the chart: on one scale the 100-file bars would be stubs.
    for n, ts in (("1,000", per_set[0]), ("100", per_set[1])):
        report.sections.append(Section("small", f"{n} small files (1024 x 768)", ts, groups))
    p1000, p100 = per_set[0][0], per_set[1][0]
    report.ratio_target("1,000 small files: wall / vipsthumbnail", p1000,
                        by_role(per_set[0], "vips"), "wall", 0.50)
    r = ratio(med(p1000, "wall") / 1000, med(p100, "wall") / 100)
    report.target("time per small file, 1,000 / 100", f"{r:.2f}", "<= 1.10", r <= 1.10)
    return tools


# Entropy decoding per scan kind ----------------------------------------------

SCAN_KINDS = (("dc_first", "DC first"), ("dc_refine", "DC refinement"),
              ("ac_first", "AC first"), ("ac_refine", "AC refinement"))
ENTROPY_RUNS = 5  # the fewest: a run is a second or two, and short scans are noisy
LIBJPEG_COLOUR, OURS_COLOUR, PORTABLE_COLOUR = "#8c8c8c", "#2f5d8c", "#7fa7d0"


def frame_type(path):
    """The SOFn marker of a JPEG (0xC0 baseline, 0xC2 progressive, ...), read
    from the markers, not by searching the bytes: the pair FF C2 may stand in
    an EXIF thumbnail or a profile. None where there is none."""
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    i = 2
    while i + 4 <= len(data) and data[i] == 0xFF:
        code = data[i + 1]
        if code == 0xFF:
            i += 1
            continue
        if 0xC0 <= code <= 0xCF and code not in (0xC4, 0xC8, 0xCC):
            return code
        if code in (0xD9, 0xDA):
            return None
        i += 2 + (data[i + 2] << 8 | data[i + 3])
    return None


def mbps(nbytes, ms):
    return nbytes / 1e6 / (ms / 1e3) if ms else None


def section_entropy(args, report, pixtrim):
    src = os.path.join(args.work, "corpus")
    subprocess.run([os.path.join(BENCH, "corpus.sh"), src], check=True)
    program = os.path.join(os.path.dirname(pixtrim), "entropy_speed")
    if not os.access(program, os.X_OK):
        sys.exit(f"bench: no {rel(program)}; make bench builds it "
                 f"(cmake --build {rel(os.path.dirname(pixtrim))} --target entropy_speed)")
    files = [os.path.join(src, n) for n in jpegs(src)
             if frame_type(os.path.join(src, n)) == 0xC2]
    if not files:
        sys.exit(f"bench: no progressive JPEG in {rel(src)}")
    runs = 1 if args.quick else max(args.runs, ENTROPY_RUNS)
    warm(src)
    argv = [program, "-runs", str(runs)] + files
    print(f"bench: entropy: {len(files)} progressive files, {runs} runs", file=sys.stderr,
          flush=True)
    done = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          preexec_fn=prioritised)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    chosen = lines[0]["chosen"] if lines and "chosen" in lines[0] else "?"
    errors = [f"{os.path.basename(x['file'])}: {x['error']}" for x in lines if "error" in x]
    if done.returncode != 0 and not errors:
        errors = [f"exit status {done.returncode}: {done.stderr.strip()}"]
    for e in errors:
        print(f"bench: entropy: FAILED: {e}", file=sys.stderr, flush=True)
    decoders = ["libjpeg", chosen] + (["portable"] if chosen != "portable" else [])
    # Sums over the files, per kind and over all: bytes, scans, ms per decoder.
    totals = {k: {"bytes": 0, "scans": 0, "ms": dict.fromkeys(decoders, 0.0)}
              for k, _ in SCAN_KINDS + (("all", ""),)}
    per_file = {}
    for x in lines:
        if "kind" not in x:
            continue
        f = per_file.setdefault(os.path.basename(x["file"]),
                                {"bytes": 0, "ms": dict.fromkeys(decoders, 0.0)})
        for key in (x["kind"], "all"):
            totals[key]["bytes"] += x["bytes"]
            totals[key]["scans"] += x["scans"]
        f["bytes"] += x["bytes"]
        for d in decoders:
            totals[x["kind"]]["ms"][d] += x["ms"][d]
            totals["all"]["ms"][d] += x["ms"][d]
            f["ms"][d] += x["ms"][d]

    ours = f"ours ({chosen})"
    header = ["scans", "count", "data MB", "libjpeg MB/s", f"{ours} MB/s", "ours / libjpeg"]
    if chosen != "portable":
        header += ["ours (portable) MB/s", "portable / libjpeg"]

    def row(name, t, count=None):
        lib = mbps(t["bytes"], t["ms"]["libjpeg"])
        cells = [name] + ([count] if count is not None else []) + [f"{t['bytes'] / 1e6:.2f}",
                                                                   fmt(lib, 1)]
        for d in decoders[1:]:
            speed = mbps(t["bytes"], t["ms"][d])
            cells += [fmt(speed, 1), fmt(ratio(speed, lib) if speed and lib else None)]
        return cells

    rows = [row(label, totals[k], totals[k]["scans"]) for k, label in SCAN_KINDS]
    rows.append(row("**whole**", totals["all"], totals["all"]["scans"]))
    file_rows = [row(name, per_file[name]) for name in sorted(per_file)]
    text = (f"## Entropy decoding per scan kind\n\n"
            f"The {len(files)} progressive files of the corpus "
            f"({', '.join(os.path.basename(p) for p in files)}); medians of {runs} runs "
            f"each, summed over the files. Ours is the BMI2 path where the CPU takes it "
            f"(here: {chosen}). Ratios above 1: ours is faster.\n\n"
            + table(header, rows) + "\n\nPer file, all scans:\n\n"
            + table(["file"] + [h for h in header if h != "count"][1:], file_rows)
            + "\n\nCommand:\n\n- `" + " ".join(shlex.quote(rel(a)) for a in argv) + "`")
    if errors:
        text += "\n\nFailed:\n\n" + "\n".join(f"- {e}" for e in errors)
    report.add(text)
    bars = []
    for k, label in SCAN_KINDS + (("all", "whole"),):
        t = totals[k]
        series = [("libjpeg", mbps(t["bytes"], t["ms"]["libjpeg"]), LIBJPEG_COLOUR),
                  (ours, mbps(t["bytes"], t["ms"][chosen]), OURS_COLOUR)]
        if chosen != "portable":
            series.append(("ours (portable)", mbps(t["bytes"], t["ms"]["portable"]),
                           PORTABLE_COLOUR))
        bars.append((label, [(n, v or 0.0, c) for n, v, c in series]))
    sec = Section("entropy", f"Entropy decoding, {len(files)} progressive files: MB/s "
                  f"(medians of {runs} runs), longer is better", [], [])
    sec.bars = bars
    report.sections.append(sec)
    if errors:
        report.unchecked("entropy decoding of the progressive files", "all read",
                         "; ".join(errors))
    return []


# The chart -------------------------------------------------------------------

CHART_WIDTH = 860
LABEL_RIGHT = 300  # tool labels end here; the bars start a little after
BAR_LEFT = 310
BAR_SPAN = 440  # the longest bar of a section
BAR_H = 9
ROW_H = 2 * BAR_H + 8
WALL_COLOUR, CPU_COLOUR = "#2f5d8c", "#e39b3a"
PIXTRIM_BAND = "#fff3c4"


FONTS = "/usr/share/fonts/truetype/dejavu"  # Debian's fonts-dejavu-core


def chart(sections, caption):
    """Grouped horizontal bars: per section, per tool, wall and CPU seconds
    (medians), each section on a scale of its own since their times differ
    by tens; pixtrim's rows on a tinted band so the eye finds them first.
    Returns the width, the height and the shapes, which the SVG and the PNG
    writers below draw alike."""
    shapes, y = [], 0

    def text(x, yy, s, size=12, anchor="start", bold=False, fill="#222"):
        shapes.append(("text", x, yy, s, size, anchor, bold, fill))

    def rect(x, yy, w, h, fill):
        shapes.append(("rect", x, yy, w, h, fill))

    y += 22
    text(10, y, "pixtrim and the anchors: median seconds, shorter is better", 15, bold=True)
    for line in textwrap.wrap(caption, 130):  # 11-point DejaVu: about 6 px a character
        y += 16
        text(10, y, line, 11, fill="#555")
    y += 22
    for colour, name, x in ((WALL_COLOUR, "wall (elapsed)", 10),
                            (CPU_COLOUR, "CPU (user + system)", 140)):
        rect(x, y - 10, 14, 10, colour)
        text(x + 20, y, name, 12)
    text(310, y, "each section on a scale of its own", 11, fill="#555")
    y += 14
    for sec in sections:
        y += 26
        text(10, y, sec.title, 13, bold=True)
        y += 8
        if sec.bars:
            y = bar_rows(sec.bars, y, text, rect, shapes)
            continue
        peak = max([med(t, "wall") for t in sec.tools] + [med(t, "cpu") for t in sec.tools]
                   + [1e-9])
        scale = BAR_SPAN / peak
        top = y
        for t in sec.tools:
            if t.role == "pixtrim":
                rect(4, y + 1, CHART_WIDTH - 8, ROW_H - 2, PIXTRIM_BAND)
            label = t.label + (" (failed)" if failed(t) else "")
            text(LABEL_RIGHT, y + BAR_H + 6, label, 12, "end", t.role == "pixtrim")
            for i, (field, colour) in enumerate((("wall", WALL_COLOUR), ("cpu", CPU_COLOUR))):
                draw_bar(text, rect, y + 3 + i * (BAR_H + 1), med(t, field), scale, colour, 2)
            y += ROW_H
        shapes.append(("line", BAR_LEFT, top, BAR_LEFT, y, "#888"))
    return CHART_WIDTH, y + 16, shapes


def draw_bar(text, rect, y, value, scale, colour, digits):
    """One bar at Y with its figure after it (a stub where the value is 0)."""
    wdt = max(1.0, value * scale)
    rect(BAR_LEFT, y, wdt, BAR_H, colour)
    text(BAR_LEFT + wdt + 4, y + BAR_H - 1, f"{value:.{digits}f}", 10, fill="#333")


def bar_rows(rows, y, text, rect, shapes):
    """A section of rows of bars in a unit of its own (MB/s, longer is
    better), each series in its colour, a key above; returns the new y."""
    key = rows[0][1]
    x = BAR_LEFT
    y += 14
    for name, _, colour in key:
        rect(x, y - 9, 12, 9, colour)
        text(x + 16, y, name, 11)
        x += 24 + 7 * len(name)
    y += 4
    peak = max([v for _, series in rows for _, v, _ in series] + [1e-9])
    scale = BAR_SPAN / peak
    top = y
    for label, series in rows:
        height = len(series) * (BAR_H + 1) + 6
        text(LABEL_RIGHT, y + height / 2 + 4, label, 12, "end")
        for i, (_, v, colour) in enumerate(series):
            draw_bar(text, rect, y + 3 + i * (BAR_H + 1), v, scale, colour, 1)
        y += height
    shapes.append(("line", BAR_LEFT, top, BAR_LEFT, y, "#888"))
    return y


def chart_svg(width, height, shapes):
    esc = html.escape
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="DejaVu Sans, Verdana, Arial, '
           f'sans-serif">', '<rect width="100%" height="100%" fill="white"/>']
    for s in shapes:
        if s[0] == "rect":
            _, x, y, w, h, fill = s
            out.append(f'<rect x="{x:.1f}" y="{y:.1f}" width="{w:.1f}" height="{h:.1f}" '
                       f'fill="{fill}"/>')
        elif s[0] == "line":
            _, x1, y1, x2, y2, stroke = s
            out.append(f'<line x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}" stroke="{stroke}" '
                       f'stroke-width="1"/>')
        else:
            _, x, y, txt, size, anchor, bold, fill = s
            out.append(f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" '
                       f'text-anchor="{anchor}"' + (' font-weight="bold"' if bold else '') +
                       f' fill="{fill}">{esc(txt)}</text>')
    return "\n".join(out) + "\n</svg>\n"


def chart_png(width, height, shapes, path, zoom=2):
    """The same shapes drawn by Pillow (a package of the benchmark already),
    twice the SVG's size so that the text stays sharp."""
    from PIL import Image, ImageDraw, ImageFont

    fonts = {}

    def font(size, bold):
        if (size, bold) not in fonts:
            name = os.path.join(FONTS, "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf")
            try:
                fonts[size, bold] = ImageFont.truetype(name, size * zoom)
            except OSError:
                return None
        return fonts[size, bold]

    im = Image.new("RGB", (width * zoom, height * zoom), "white")
    draw = ImageDraw.Draw(im)
    for s in shapes:
        if s[0] == "rect":
            _, x, y, w, h, fill = s
            draw.rectangle([x * zoom, y * zoom, (x + w) * zoom - 1, (y + h) * zoom - 1],
                           fill=fill)
        elif s[0] == "line":
            _, x1, y1, x2, y2, stroke = s
            draw.line([x1 * zoom, y1 * zoom, x2 * zoom, y2 * zoom], fill=stroke, width=zoom)
        else:
            _, x, y, txt, size, anchor, bold, fill = s
            f = font(size, bold)
            if f is None:
                return False  # no DejaVu here: the SVG alone
            draw.text((x * zoom, y * zoom), txt, font=f, fill=fill,
                      anchor="rs" if anchor == "end" else "ls")
    # Flat colours and the grey edges of the letters: 32 colours keep both and
    # a third of the bytes.
    im.convert("P", palette=Image.Palette.ADAPTIVE, colors=32).save(path, optimize=True)
    return True


def write_chart(report, directory, caption):
    """benchmarks.svg in DIRECTORY, and benchmarks.png beside it."""
    width, height, shapes = chart(report.sections, caption)
    svg = os.path.join(directory, "benchmarks.svg")
    png = os.path.join(directory, "benchmarks.png")
    with open(svg, "w") as f:
        f.write(chart_svg(width, height, shapes))
    made = [svg]
    if chart_png(width, height, shapes, png):
        made.append(png)
    else:
        print(f"bench: no PNG of the chart (no DejaVu fonts in {FONTS})", file=sys.stderr)
    return made


# The run ---------------------------------------------------------------------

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


def parse(argv):
    ap = argparse.ArgumentParser(prog="scripts/bench", description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="one run of each tool")
    ap.add_argument("--runs", type=int, default=3, help="runs of each tool (default 3)")
    ap.add_argument("--section", action="append", default=[],
                    help=", ".join(SECTIONS) + "; repeat or use commas (default: all)")
    ap.add_argument("--build", default=os.environ.get("BUILD", "build"),
                    help="pixtrim's build directory, from the repository root (default build)")
    ap.add_argument("--work", default=os.path.join(ROOT, "bench-work"),
                    help="cache of corpora, sharp and outputs (default bench-work)")
    ap.add_argument("--no-quality", action="store_true", help="skip the SSIM measurement")
    ap.add_argument("--no-sharp", action="store_true", help="leave sharp out")
    ap.add_argument("--note", help="a line put first in the report (say why a run is special)")
    ap.add_argument("--write-docs", action="store_true",
                    help="also write the report to docs/benchmarks.md and its chart beside it")
    args = ap.parse_args(argv)
    if args.quick:
        args.runs = 1
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    sections = [s for item in args.section for s in item.split(",") if s] or \
        [s for s in SECTIONS if s not in ASKED_ONLY]
    for s in sections:
        if s not in SECTIONS:
            ap.error(f"unknown section {s!r}: " + ", ".join(SECTIONS))
    args.sections = [s for s in SECTIONS if s in sections]
    args.work = os.path.abspath(os.path.join(ROOT, args.work))
    args.logs = os.path.join(args.work, "logs")
    quoted = " ".join(shlex.quote(a) for a in argv)
    if os.environ.get("MAKELEVEL"):
        # ARGS="..." reads best and is what a user types, where the shell
        # leaves the text inside double quotes as it is.
        plain = not any(c in quoted for c in '"$`\\!')
        shown = f'"{quoted}"' if plain else shlex.quote(quoted)
        args.command = "make bench" + (f" ARGS={shown}" if quoted else "")
    else:
        args.command = "scripts/bench" + (f" {quoted}" if quoted else "")
    return args


def main(argv):
    args = parse(argv)
    pixtrim = os.path.join(ROOT, args.build, "pixtrim")
    if not os.access(pixtrim, os.X_OK):
        sys.exit(f"bench: no {rel(pixtrim)}; build it first (make build)")
    os.makedirs(args.logs, exist_ok=True)
    args.started = datetime.datetime.now(datetime.timezone.utc)
    start = time.perf_counter()
    args.priority = priority_reached()
    sharp_setup(args)
    if not args.sharp:
        print(f"bench: sharp left out: {args.sharp_why}", file=sys.stderr, flush=True)
    report = Report()
    header = environment(args, pixtrim)
    runs = {"corpus": section_corpus, "thumb": section_thumb, "alone": section_alone,
            "large": section_large,
            "big": section_big, "small": section_small, "entropy": section_entropy,
            "second": section_second}
    all_tools = []
    for s in args.sections:
        all_tools += runs[s](args, report, pixtrim)
    problems = [f"{t.label}: {failed(t)}" for t in all_tools if failed(t)]
    elapsed = time.perf_counter() - start
    header += (f"\n- Load average at the end: {os.getloadavg()[0]:.2f}; the whole run took "
               f"{elapsed / 60:.1f} minutes")
    caption = (f"{args.started:%Y-%m-%d}, commit {args.commit}, {os.cpu_count()} cores, "
               f"medians of {args.runs} run(s)" + (f"; {args.note}" if args.note else ""))
    chart_dir = os.path.join(ROOT, "docs") if args.write_docs else args.work
    os.makedirs(chart_dir, exist_ok=True)
    charts = write_chart(report, chart_dir, caption)
    for path in charts:
        print(f"bench: wrote {rel(path)}", file=sys.stderr)
    text = "## Run\n\n" + header + "\n\n"
    if args.write_docs:
        text += "![Wall and CPU seconds of every tool in every section](benchmarks.svg)\n\n"
        if len(charts) > 1:
            text += "The chart as [PNG](benchmarks.png).\n\n"
    text += "\n\n".join(report.parts)
    text += "\n\n## Targets\n\nRatios of medians from this run.\n\n" + \
        table(["target", "measured", "limit", "result"], report.targets)
    if problems:
        text += "\n\n## Failures\n\n" + "\n".join(f"- {p}" for p in problems)
    text += "\n"
    print(text)
    if args.write_docs:
        docs = os.path.join(ROOT, "docs", "benchmarks.md")
        with open(docs, "w") as f:
            f.write(INTRO + "\n" + text)
        print(f"bench: wrote {rel(docs)}", file=sys.stderr)
    missed = sum(1 for t in report.targets if t[3] != "met")
    print(f"bench: {len(report.targets) - missed} of {len(report.targets)} targets met; "
          f"{elapsed / 60:.1f} minutes in all", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        sys.exit(130)
