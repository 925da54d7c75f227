#!/usr/bin/python3
"""pixtrim side by side with vipsthumbnail, sharp, Pillow and the JPEG decode floor.

usage: bench.py [--quick] [--runs N]
                [--section corpus|thumb|alone|large|big|small|entropy|formats|
                           output|encoder|second ...]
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
  formats 4 photos of the corpus written as PNG, WebP (lossy and lossless),
          HEIC, AVIF, JPEG 2000, TIFF, GIF and BMP by Debian's encoders
          (formats.py), each file named .jpg, beside the JPEGs themselves:
          pixtrim and vipsthumbnail at 800 and at 200 wide; a pixtrim run
          that skips a file has failed
  output  output size at equal look (output_size.py): bytes, SSIMULACRA2 and
          butteraugli of today's encoder, the own encoder
          (PIXTRIM_TEST_ENCODER=own), sharp's default, sharp {mozjpeg: true}
          and libvips, every encoder fed the same 800-wide references of
          the corpus and of the second corpus, with the rate-distortion chart
          (encoder-output-size.svg)
  encoder pixtrim's two encoders in the same rounds, the plain one (the
          default, PIXTRIM_TEST_ENCODER=plain: libjpeg's quality 85) and the
          own one (=own), on the corpus at 800 and at 200 wide and on 100
          photos of 1024 x 768 at 800 wide, with the decode floor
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
import os
import shlex
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
# The benchmark's modules, beside this file (noqa: E402, imported after the
# two lines above):
#   measure   runs a tool and measures it (wall, CPU, peak RSS, SSIM)
#   anchors   pixtrim and the tools it is compared with; sharp's installation
#   sections  each section: its files, its tools, its report and targets
#   report    the Markdown tables, the targets, the run's environment
#   chart     the SVG and PNG chart
from anchors import sharp_setup  # noqa: E402
from chart import write_chart  # noqa: E402
from measure import ROOT, failed, priority_reached, rel  # noqa: E402
from report import INTRO, Report, environment, table  # noqa: E402
from sections import ASKED_ONLY, RUNS, SECTIONS, WITHOUT_SHARP  # noqa: E402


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
    if all(s in WITHOUT_SHARP for s in args.sections):
        args.sharp, args.sharp_why = None, "no section of this run measures it"
    else:
        sharp_setup(args)
    if not args.sharp:
        print(f"bench: sharp left out: {args.sharp_why}", file=sys.stderr, flush=True)
    report = Report()
    header = environment(args, pixtrim)
    all_tools = []
    for s in args.sections:
        all_tools += RUNS[s](args, report, pixtrim)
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
