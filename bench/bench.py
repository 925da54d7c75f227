#!/usr/bin/python3
"""pixtrim side by side with vipsthumbnail, Pillow and the JPEG decode floor.

usage: bench.py [--quick] [--runs N] [--section corpus|big|small ...]
                [--build DIR] [--work DIR] [--no-quality] [--write-docs]

Sections (all by default; --section may repeat or take a comma list):
  corpus  the 16 photos of corpus.sh at the default size (800 wide)
  big     the 100-megapixel baseline JPEG of corpus.sh --big, alone, at the
          default size and at half size (-ratio 50)
  small   1,000 JPEGs of 1024 x 768, and the first 100 of them
Every tool runs as its own process, in rounds (each tool once a round), on
the same files, with a fresh output directory outside the sources each run.
Wall time is measured around the process; CPU time (user + system) and peak
RSS are those that GNU time reports for it (wait4's resource usage, which
covers the process and every child it waited for). Figures are medians.
"""

import argparse
import datetime
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-pil and python3-skimage
PRIORITY = -10  # scheduling priority of the measured processes, where allowed

INTRO = """\
# Benchmarks

`make bench` measures pixtrim side by side with the tools people use instead,
in the same run and on the same files:

- **vipsthumbnail** (libvips, Debian `libvips-tools`): shrink-on-load,
  Lanczos-3, Q85, metadata stripped; one process for the batch
  (`bench/vips_batch.sh`).
- **Pillow** (Debian `python3-pil`): DCT-domain draft decode, then Lanczos,
  Q85 (`bench/pil_batch.py`).
- **decode floor**: libjpeg-turbo's `djpeg -scale 1/8` entropy-decodes every
  file and throws the pixels away, one file at a time
  (`bench/floor_decode.sh`). Huffman decoding is serial within a file, so no
  resizer can spend less CPU than this.

The corpus is built by `bench/corpus.sh` from Debian's `mate-backgrounds`
package (16 photos and artworks, 1280 x 1024 to 5640 x 3172, five of them
progressive); `--big` makes a 100-megapixel baseline JPEG from the largest
photo with ImageMagick; the many-small-files set is cut from the corpus by
`bench/small_corpus.py`. All of it is cached in `bench-work/` (not in git).

Each tool runs as its own process, in rounds (every tool once a round), with
a fresh output directory outside the sources. Wall seconds are timed around
the process; CPU seconds (user + system) and peak RSS are those that GNU
`time` reports (`wait4`'s resource usage, which covers the process and every
child it waited for; peak RSS is the largest of them, not a sum). The figures
are medians over the runs. The tools run at a raised scheduling priority
(nice -10 in a scheduling group of their own, where allowed), so that other
work on the machine disturbs their wall times less. Mean SSIM is against an exact reference
(full-size decode and Lanczos to the output's size, `bench/quality.py`).
Absolute times drift between machines and between runs: compare the ratios,
which come from one run.

Run it with `make bench` (all sections, 3 runs each), `make bench
ARGS="--quick"` (one run each), `make bench ARGS="--section corpus"` (also
`big`, `small`), `--runs N`; `--write-docs` rewrites this file with the
report below.
"""


class Tool:
    """One command to measure: a batch over SRC, writing into OUT."""

    def __init__(self, key, label, argv, src, out=None, cwd=None, expect=None):
        self.key, self.label, self.argv = key, label, argv
        self.src, self.out, self.cwd = src, out, cwd
        self.expect = expect  # outputs a complete run leaves; None: no outputs
        self.samples = []

    def shown(self):
        """The command as a user would type it from the repository's root."""
        text = " ".join(shlex.quote(rel(a, self.cwd or ROOT)) for a in self.argv)
        if self.cwd:
            text = f"cd {rel(self.cwd)} && {text}"
        return text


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
    with open(log_path, "wb") as log:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=tool.cwd, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, preexec_fn=prioritised)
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


def commands(tools):
    return "\n".join(f"- {t.label}: `{t.shown()}`" for t in tools)


def ratio(a, b):
    return a / b if b else float("inf")


class Report:
    def __init__(self):
        self.parts = []
        self.targets = []  # (target, measured, limit, met)

    def add(self, text):
        self.parts.append(text)

    def target(self, name, measured, limit, met):
        self.targets.append([name, measured, limit, "yes" if met else "**no**"])


def corpus_info(directory):
    names = jpegs(directory)
    size = sum(os.path.getsize(os.path.join(directory, n)) for n in names)
    files = "1 file" if len(names) == 1 else f"{len(names)} files"
    return f"{files}, {size / 1e6:.1f} MB in `{rel(directory)}`"


def image_width(path):
    done = subprocess.run(["vipsheader", "-f", "width", path], capture_output=True, text=True,
                          check=True)
    return int(done.stdout)


def section_corpus(args, report, pixtrim):
    src = os.path.join(args.work, "corpus")
    subprocess.run([os.path.join(BENCH, "corpus.sh"), src], check=True)
    out = os.path.join(args.work, "out", "corpus")
    n = len(jpegs(src))
    tools = [
        Tool("pixtrim", "pixtrim", [pixtrim, "-destdir", os.path.join(out, "pixtrim")], src,
             os.path.join(out, "pixtrim"), cwd=src, expect=n),
        Tool("vips", "vipsthumbnail", [os.path.join(BENCH, "vips_batch.sh"), src,
                                       os.path.join(out, "vips")], src, os.path.join(out, "vips"),
             expect=n),
        Tool("pillow", "Pillow", [PYTHON, os.path.join(BENCH, "pil_batch.py"), src,
                                  os.path.join(out, "pillow")], src, os.path.join(out, "pillow"),
             expect=n),
        Tool("floor", "decode floor", [os.path.join(BENCH, "floor_decode.sh"), src], src),
    ]
    warm(src)
    run_rounds("corpus", tools, args.runs, args.logs)
    ssim = {}
    if not args.no_quality:
        cache = os.path.join(args.work, "quality-cache")
        for t in tools:
            if t.out and not failed(t):
                ssim[t.key] = quality(t, cache)
    p, v, pil, fl = tools
    report.add(f"## Corpus: default size (800 wide)\n\n{corpus_info(src)}; "
               f"{args.runs} run(s) each.\n\n" +
               table(["tool", "wall s", "CPU s", "peak RSS MiB", "output bytes", "mean SSIM",
                      "wall min-max"], tool_rows(tools, ssim)) +
               "\n\nRatios of pixtrim's medians:\n\n" +
               table(["pixtrim /", "vipsthumbnail", "Pillow", "decode floor"],
                     [[name] + [f"{ratio(med(p, f), med(o, f)):.2f}" for o in (v, pil, fl)]
                      for name, f in (("wall", "wall"), ("CPU", "cpu"), ("peak RSS", "rss"))]) +
               "\n\nCommands:\n\n" + commands(tools))
    r = ratio(med(p, "wall"), med(v, "wall"))
    report.target("corpus wall / vipsthumbnail", f"{r:.2f}", "<= 0.45", r <= 0.45)
    r = ratio(med(p, "wall"), med(pil, "wall"))
    report.target("corpus wall / Pillow", f"{r:.2f}", "<= 0.50", r <= 0.50)
    r = ratio(med(p, "cpu"), med(fl, "cpu"))
    report.target("corpus CPU / decode floor", f"{r:.2f}", "<= 1.25", r <= 1.25)
    r = ratio(med(p, "rss"), med(fl, "rss"))
    report.target("corpus peak RSS / decode floor", f"{r:.2f}", "<= 1.25", r <= 1.25)
    if ssim.get("pixtrim") is not None and ssim.get("vips") is not None:
        report.target("corpus mean SSIM vs vipsthumbnail's",
                      f"{ssim['pixtrim']:.4f} vs {ssim['vips']:.4f}", ">=",
                      ssim["pixtrim"] >= ssim["vips"])
    r = ratio(p.samples[-1]["bytes"], v.samples[-1]["bytes"])
    report.target("corpus output bytes / vipsthumbnail", f"{r:.2f}", "<= 1.10", r <= 1.10)
    return tools


def section_big(args, report, pixtrim):
    src = os.path.join(args.work, "big")
    subprocess.run([os.path.join(BENCH, "corpus.sh"), "--big", src], check=True)
    out = os.path.join(args.work, "out", "big")
    half = str(image_width(os.path.join(src, "big.jpg")) // 2)

    def o(key):
        return os.path.join(out, key)

    tools = [
        Tool("pixtrim", "pixtrim", [pixtrim, "-destdir", o("pixtrim")], src, o("pixtrim"),
             cwd=src, expect=1),
        Tool("pixtrim50", "pixtrim -ratio 50", [pixtrim, "-ratio", "50", "-destdir",
                                                o("pixtrim50")], src, o("pixtrim50"), cwd=src,
             expect=1),
        Tool("vips", "vipsthumbnail", [os.path.join(BENCH, "vips_batch.sh"), src, o("vips")],
             src, o("vips"), expect=1),
        Tool("vips50", f"vipsthumbnail {half} wide",
             [os.path.join(BENCH, "vips_batch.sh"), src, o("vips50"), half], src, o("vips50"),
             expect=1),
        Tool("pillow", "Pillow", [PYTHON, os.path.join(BENCH, "pil_batch.py"), src, o("pillow")],
             src, o("pillow"), expect=1),
        Tool("pillow50", f"Pillow {half} wide",
             [PYTHON, os.path.join(BENCH, "pil_batch.py"), src, o("pillow50"), half], src,
             o("pillow50"), expect=1),
        Tool("floor", "decode floor", [os.path.join(BENCH, "floor_decode.sh"), src], src),
    ]
    warm(src)
    run_rounds("big", tools, args.runs, args.logs)
    report.add(f"## Big: one 100-megapixel baseline JPEG\n\n{corpus_info(src)}; "
               f"{args.runs} run(s) each.\n\n" +
               table(["tool", "wall s", "CPU s", "peak RSS MiB", "output bytes", "wall min-max"],
                     tool_rows(tools)) +
               "\n\nCommands:\n\n" + commands(tools))
    for t in tools[:2]:
        report.target(f"big peak RSS, {t.label}", f"{med(t, 'rss'):.1f} MiB", "<= 64 MiB",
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
    tools = []
    for d in sets:
        n = len(jpegs(d))
        po, vo = os.path.join(out, f"pixtrim{n}"), os.path.join(out, f"vips{n}")
        tools += [
            Tool(f"pixtrim{n}", f"pixtrim, {n} files", [pixtrim, "-destdir", po], d, po, cwd=d,
                 expect=n),
            Tool(f"vips{n}", f"vipsthumbnail, {n} files",
                 [os.path.join(BENCH, "vips_batch.sh"), d, vo], d, vo, expect=n),
        ]
        warm(d)
    run_rounds("small", tools, args.runs, args.logs)
    p1000, v1000, p100, v100 = tools
    rows = []
    for t in tools:
        rows.append(tool_rows([t])[0][:5] + [f"{1000 * med(t, 'wall') / t.expect:.2f}"])
    per_file = [[name, f"{ratio(med(a, 'wall'), med(b, 'wall')):.2f}",
                 f"{ratio(med(a, 'wall') / a.expect, med(b, 'wall') / b.expect):.2f}"]
                for name, a, b in (("pixtrim", p1000, p100), ("vipsthumbnail", v1000, v100))]
    report.add(f"## Many small files: 1024 x 768 JPEGs at the default size\n\n"
               f"{corpus_info(sets[0])}; {corpus_info(sets[1])}; {args.runs} run(s) each.\n\n" +
               table(["tool", "wall s", "CPU s", "peak RSS MiB", "output bytes", "ms per file"],
                     rows) +
               "\n\n" +
               table(["", "pixtrim / vipsthumbnail, 1,000 files",
                      "pixtrim / vipsthumbnail, 100 files"],
                     [["wall", f"{ratio(med(p1000, 'wall'), med(v1000, 'wall')):.2f}",
                       f"{ratio(med(p100, 'wall'), med(v100, 'wall')):.2f}"]]) +
               "\n\n" +
               table(["tool", "wall 1,000 / wall 100", "time per file, 1,000 / 100"], per_file) +
               "\n\nCommands:\n\n" + commands(tools))
    r = ratio(med(p1000, "wall"), med(v1000, "wall"))
    report.target("1,000 small files, wall / vipsthumbnail", f"{r:.2f}", "<= 0.50", r <= 0.50)
    r = ratio(med(p1000, "wall") / 1000, med(p100, "wall") / 100)
    report.target("time per small file, 1,000 / 100", f"{r:.2f}", "<= 1.10", r <= 1.10)
    return tools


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
    commit = output_of(["git", "-C", ROOT, "log", "-1", "--format=%h %s"])
    dirty = output_of(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no",
                       "--", "src", "CMakeLists.txt"])
    build_type = setting(os.path.join(os.path.dirname(pixtrim), "CMakeCache.txt"),
                         "CMAKE_BUILD_TYPE")
    pillow = output_of([PYTHON, "-c", "import PIL; print(PIL.__version__)"])
    turbo = output_of(["dpkg-query", "-W", "-f=${Version}", "libjpeg62-turbo"])
    load = os.getloadavg()[0]
    lines = [
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"- Command: `{args.command}`",
        f"- Machine: {model}, {os.cpu_count()} cores; load average at start {load:.2f}",
        f"- pixtrim: `{rel(pixtrim)}` ({build_type} build) at commit {commit}"
        + (" with uncommitted changes in src/" if dirty else ""),
        f"- Anchors: {output_of(['vips', '--version'])}, Pillow {pillow}, "
        f"libjpeg-turbo {turbo} (djpeg)",
        f"- Runs: {args.runs} of each tool per section, in rounds, at {args.priority}",
    ]
    if load > 0.5:
        lines.append("- Warning: the machine was busy when the run started; times may be high.")
    return "\n".join(lines)


def parse(argv):
    ap = argparse.ArgumentParser(prog="scripts/bench", description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="one run of each tool")
    ap.add_argument("--runs", type=int, default=3, help="runs of each tool (default 3)")
    ap.add_argument("--section", action="append", default=[],
                    help="corpus, big or small; repeat or use commas (default: all)")
    ap.add_argument("--build", default=os.environ.get("BUILD", "build"),
                    help="pixtrim's build directory, from the repository root (default build)")
    ap.add_argument("--work", default=os.path.join(ROOT, "bench-work"),
                    help="cache of corpora and outputs (default bench-work)")
    ap.add_argument("--no-quality", action="store_true", help="skip the SSIM measurement")
    ap.add_argument("--write-docs", action="store_true",
                    help="also write the report to docs/benchmarks.md")
    args = ap.parse_args(argv)
    if args.quick:
        args.runs = 1
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    sections = [s for item in args.section for s in item.split(",") if s] or \
        ["corpus", "big", "small"]
    for s in sections:
        if s not in ("corpus", "big", "small"):
            ap.error(f"unknown section {s!r}: corpus, big or small")
    args.sections = sections
    args.work = os.path.abspath(os.path.join(ROOT, args.work))
    args.logs = os.path.join(args.work, "logs")
    quoted = " ".join(shlex.quote(a) for a in argv)
    if os.environ.get("MAKELEVEL"):
        args.command = "make bench" + (f" ARGS={shlex.quote(quoted)}" if quoted else "")
    else:
        args.command = "scripts/bench" + (f" {quoted}" if quoted else "")
    return args


def main(argv):
    args = parse(argv)
    pixtrim = os.path.join(ROOT, args.build, "pixtrim")
    if not os.access(pixtrim, os.X_OK):
        sys.exit(f"bench: no {rel(pixtrim)}; build it first (make build)")
    os.makedirs(args.logs, exist_ok=True)
    args.priority = priority_reached()
    report = Report()
    header = environment(args, pixtrim)
    runs = {"corpus": section_corpus, "big": section_big, "small": section_small}
    all_tools = []
    for s in args.sections:
        all_tools += runs[s](args, report, pixtrim)
    problems = [f"{t.label}: {failed(t)}" for t in all_tools if failed(t)]
    header += f"\n- Load average at the end: {os.getloadavg()[0]:.2f}"
    text = "## Run\n\n" + header + "\n\n" + "\n\n".join(report.parts)
    text += "\n\n## Targets\n\nRatios of medians from this run.\n\n" + \
        table(["target", "measured", "limit", "met"], report.targets)
    if problems:
        text += "\n\n## Failures\n\n" + "\n".join(f"- {p}" for p in problems)
    text += "\n"
    print(text)
    if args.write_docs:
        docs = os.path.join(ROOT, "docs")
        os.makedirs(docs, exist_ok=True)
        with open(os.path.join(docs, "benchmarks.md"), "w") as f:
            f.write(INTRO + "\n" + text)
        print(f"bench: wrote {rel(os.path.join(docs, 'benchmarks.md'))}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        sys.exit(130)
