"""The benchmark's sections: what each one runs, on which files (made once
and cached in the work directory), what it reports and which targets it
checks."""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys

import large_photo  # the marker check of the large section's files
import output_size  # the output section's measurement
from anchors import standard_tools
from formats import section_formats
from measure import BENCH, PYTHON, ROOT, Tool, image_width, jpegs, measure_quality, med, \
    prioritised, rel, run_rounds, warm
from report import Group, Section, commands, corpus_info, fmt, ratio, ratio_table, table, \
    tool_rows, tools_table

LARGE_PHOTO = "Elephants_5640x3172.jpg"  # the corpus photo the large file is made from
RESTART_ROWS = 8  # MCU rows between restart markers in the large file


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
               src, os.path.join(out, "pixtrim-one-core"), cwd=src, expect=1,
               role="pixtrim-one-core", skip_lines=True)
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

# The kinds of progressive scan, by the names build/entropy_speed gives them
# in its output (kKindNames in bench/entropy_speed.cpp, whose order is its
# own), in the order of the report's rows and the chart's bars; the
# benchmark's one list of them.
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


# The output section's limits: the own encoder's bytes at today's mean
# score, its worst image's points below today's and bytes at that image's
# own equal score.
OUTPUT_BYTES_LIMIT = 0.87
OUTPUT_WORST_POINTS = -2.0
OUTPUT_WORST_BYTES = 1.10


def section_output(args, report, pixtrim):
    """Output size at equal look, by bench/output_size.py: bytes, SSIMULACRA2
    and butteraugli of today's encoder, the own one, sharp (default and
    {mozjpeg: true}) and libvips on both corpora, every encoder fed the same
    800-wide references; the rate-distortion chart beside the report."""
    corpora = []
    for name, builder in (("corpus", "corpus.sh"), ("second", "second_corpus.sh")):
        src = os.path.join(args.work, name)
        subprocess.run([os.path.join(BENCH, builder), src], check=True)
        corpora.append(src)
    # Its two programs (bench/tools), built here in pixtrim's build tree.
    build = os.path.dirname(pixtrim)
    subprocess.run(["cmake", "--build", build, "-j", "2", "--target", "jpeg_study", "ssimulacra2"],
                   check=True, stdout=subprocess.DEVNULL)
    chart_dir = os.path.join(ROOT, "docs") if args.write_docs else args.work
    options = argparse.Namespace(
        build=build, work=os.path.join(args.work, "output-size"), width=800,
        sharp=os.path.dirname(args.sharp["node_path"]) if args.sharp else None,
        butteraugli=shutil.which("butteraugli") is not None,
        chart=os.path.join(chart_dir, "encoder-output-size.svg"))
    print(f"bench: output: {len(corpora)} corpora, 5 encoders at qualities "
          f"{', '.join(map(str, output_size.QUALITIES))}", file=sys.stderr, flush=True)
    results = output_size.measure(corpora, options)
    parts = ["## Output size at equal look\n",
             "Every encoder fed the same references (each corpus JPEG decoded in full and resized "
             "with Lanczos to 800 wide), at qualities " + ", ".join(map(str, output_size.QUALITIES)) +
             "; bytes at the mean SSIMULACRA2 of today's encoder (libjpeg-turbo, Annex K tables at "
             "quality 85, 4:2:0, baseline) by interpolation of log bytes over the qualities; "
             "butteraugli (Debian's) mean distance at quality 85, lower is better" +
             ("" if options.butteraugli else " (left out: no butteraugli on this machine)") +
             ". Chart: " + rel(options.chart) + " (docs/encoder.md tells the encoder's story).\n"]
    for corpus, (_, _, _, fig) in results.items():
        parts.append(output_size.markdown(corpus, fig) + "\n")
        name = os.path.basename(corpus)
        own = fig["rows"]["own"][0]
        report.target(f"output size, {name}: own bytes / today's at equal mean score",
                      f"{own:.3f}" if own else "n/a", f"<= {OUTPUT_BYTES_LIMIT:.2f}",
                      own is not None and own <= OUTPUT_BYTES_LIMIT)
        mozjpeg = fig["rows"].get("mozjpeg", (None,))[0]
        if mozjpeg and own:
            report.target(f"output size, {name}: own bytes / sharp {{mozjpeg: true}}'s at equal mean score",
                          f"{own / mozjpeg:.3f}", "<= 1.00", own <= mozjpeg)
        else:
            report.unchecked(f"output size, {name}: own bytes / sharp {{mozjpeg: true}}'s", "<= 1.00",
                             args.sharp_why or "out of range")
        report.target(f"output size, {name}: own's worst image, points below today's",
                      f"{fig['worst'][0]:+.2f} ({fig['worst'][1]})", f">= {OUTPUT_WORST_POINTS:+.0f}",
                      fig["worst"][0] >= OUTPUT_WORST_POINTS)
        report.target(f"output size, {name}: own's worst image, bytes / today's at its equal score",
                      f"{fig['worst_bytes'][0]:.3f} ({fig['worst_bytes'][1]})", f"<= {OUTPUT_WORST_BYTES:.2f}",
                      fig["worst_bytes"][0] <= OUTPUT_WORST_BYTES)
    parts.append("Command: `/usr/bin/python3 bench/output_size.py --sharp DIR --butteraugli --chart FILE "
                 "CORPUS SECOND_CORPUS` (DIR: a folder whose node_modules holds sharp).")
    report.add("\n".join(parts))
    return []


# The own encoder's cost against the plain one: whole-run CPU at 800 wide
# (on the corpus, where the decode is most of a run, and on 100 photos of
# 1024 x 768, where the encode is a third of it), 200 wide unchanged
# (within the noise), and peak memory at 800 wide.
ENCODER_CPU_LIMIT = 1.12
ENCODER_THUMB_LIMIT = 1.03
ENCODER_RSS_LIMIT = 1.02


def section_encoder(args, report, pixtrim):
    """pixtrim's two encoders side by side on the corpus, in the same rounds:
    the plain one (libjpeg's quality 85, PIXTRIM_TEST_ENCODER=plain) and the
    own one (PIXTRIM_TEST_ENCODER=own), at 800 and at 200 wide, and on the
    first 100 of the small files at 800 wide, with the decode floor as the
    anchor that shows the machine's state."""
    src = os.path.join(args.work, "corpus")
    subprocess.run([os.path.join(BENCH, "corpus.sh"), src], check=True)
    small = small_sets(args.work)[1]
    out = os.path.join(args.work, "out", "encoder")
    tools = []
    for folder, width, tag, shown in ((src, None, "", ""), (src, 200, "-w200", " -width 200"),
                                      (small, None, "-small", ", 100 small photos")):
        size = [] if width is None else ["-width", str(width)]
        for kind in ("plain", "own"):
            key = f"pixtrim-{kind}{tag}"
            tools.append(Tool(key, f"pixtrim, {kind} encoder{shown}",
                              [pixtrim] + size + ["-destdir", os.path.join(out, key)], folder,
                              os.path.join(out, key), cwd=folder, expect=len(jpegs(folder)),
                              env={"PIXTRIM_TEST_ENCODER": kind}, role=f"{kind}{tag}", skip_lines=True))
    tools.append(Tool("floor", "decode floor", [os.path.join(BENCH, "floor_decode.sh"), src], src,
                      role="floor"))
    warm(src)
    warm(small)
    run_rounds("encoder", tools, args.runs, args.logs)
    rows = []
    for tag, name, limit in (("", "800 wide", ENCODER_CPU_LIMIT), ("-w200", "200 wide", ENCODER_THUMB_LIMIT),
                             ("-small", "100 small photos, 800 wide", ENCODER_CPU_LIMIT)):
        plain, own = by_role(tools, "plain" + tag), by_role(tools, "own" + tag)
        rows.append([name] + [f"{ratio(med(own, f), med(plain, f)):.3f}" for f in ("wall", "cpu", "rss")] +
                    [f"{ratio(own.samples[-1]['bytes'], plain.samples[-1]['bytes']):.3f}"])
        report.ratio_target(f"encoder, {name}: own CPU / plain", own, plain, "cpu", limit)
    report.ratio_target("encoder, 800 wide: own peak RSS / plain", by_role(tools, "own"), by_role(tools, "plain"),
                        "rss", ENCODER_RSS_LIMIT)
    title = "Encoders: own against plain"
    report.add(f"## {title}\n\n{corpus_info(src)}; and the first 100 of the small files "
               f"(1024 x 768, from the corpus); {args.runs} run(s) each, the tools in turn in "
               "each round.\n\n" + tools_table(tools) + "\n\nRatios of the own encoder's medians over "
               "the plain one's:\n\n" + table(["size", "wall", "CPU", "peak RSS", "output bytes"], rows) +
               "\n\nCommands:\n\n" + commands(tools))
    report.sections.append(Section("encoder", title, tools, []))
    return tools


# Each section's function by its name for --section, in the order they run.
RUNS = {"corpus": section_corpus, "thumb": section_thumb, "alone": section_alone,
        "large": section_large, "big": section_big, "small": section_small,
        "entropy": section_entropy, "formats": section_formats, "output": section_output,
        "encoder": section_encoder, "second": section_second}
SECTIONS = tuple(RUNS)
# Run only when asked for: the second corpus is a check kept aside.
ASKED_ONLY = ("second",)
# Sections that measure no sharp: a run of these alone installs none.
WITHOUT_SHARP = ("entropy", "formats", "encoder")
