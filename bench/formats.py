"""The formats section: the same photos written in every image format pixtrim
may meet behind a .jpg name (a web page's WebP, a phone's HEIC or AVIF, a
scanner's BMP, ...), each set made once by Debian's own encoders and cached in
the work directory; pixtrim and vipsthumbnail resize each set side by side at
800 and at 200 wide."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from anchors import standard_tools
from measure import BENCH, failed, image_height, image_width, jpegs, med, rel, run_rounds, \
    skipped, warm
from report import Group, Section, commands, corpus_info, fmt, ratio, table, tools_table

# A mix of sizes from the corpus: 1280 x 1024 to 3840 x 2160.
PHOTOS = ("GreenMeadow.jpg", "Storm.jpg", "Wood.jpg", "Elephants_3840x2160.jpg")
WIDTHS = (800, 200)  # pixtrim's default size, and thumbnails (-width 200)
LIMIT = 1.00  # pixtrim's medians over vipsthumbnail's, wall and peak RSS


class Format:
    """One set: KEY names its folder, NAME its rows. STEPS are the commands
    that write a photo ({src}) as {out}, a file of the suffix SUFFIX that
    the encoders choose the format by ({tmp}: a scratch name with no
    suffix); the result is then renamed to the photo's own .jpg name. No
    steps: the photos themselves. TARGETS: the section's targets hold for
    it (the formats that JPEG and PNG are the references for)."""

    def __init__(self, key, name, suffix, steps, targets=True):
        self.key, self.name, self.suffix, self.steps = key, name, suffix, steps
        self.targets = targets

    def recipe(self):
        return json.dumps({"photos": PHOTOS, "steps": self.steps})

    def shown(self):
        """The steps as the report shows them, for a photo PHOTO.jpg."""
        return " && ".join("`" + " ".join(a.format(src="PHOTO.jpg", out="PHOTO" + self.suffix,
                                                  tmp="PHOTO") for a in step) + "`"
                           for step in self.steps)


FORMATS = (
    Format("jpeg", "JPEG (reference)", ".jpg", [], targets=False),
    Format("png", "PNG (reference)", ".png", [["convert", "{src}", "{out}"]], targets=False),
    Format("webp-lossy", "WebP lossy", ".webp",
           [["cwebp", "-quiet", "-q", "80", "{src}", "-o", "{out}"]]),
    Format("webp-lossless", "WebP lossless", ".webp",
           [["cwebp", "-quiet", "-lossless", "{src}", "-o", "{out}"]]),
    # x265's fast preset: a third less encoding time than its default, for
    # the same kind of stream.
    Format("heic", "HEIC", ".heic",
           [["heif-enc", "-q", "75", "-p", "preset=fast", "-o", "{out}", "{src}"]]),
    Format("avif", "AVIF", ".avif", [["heif-enc", "-A", "-q", "75", "-o", "{out}", "{src}"]]),
    # opj_compress reads no JPEG; 20:1 is a photo's JPEG 2000, with the
    # default 6 resolution levels.
    Format("jp2", "JPEG 2000 (JP2)", ".jp2",
           [["convert", "{src}", "{tmp}.ppm"],
            ["opj_compress", "-quiet", "-i", "{tmp}.ppm", "-o", "{out}", "-r", "20"]]),
    Format("tiff", "TIFF (LZW RGB)", ".tif", [["convert", "{src}", "-compress", "LZW", "{out}"]]),
    Format("gif", "GIF (256 colours)", ".gif", [["convert", "{src}", "-colors", "256", "{out}"]]),
    Format("bmp", "BMP (24 bits)", ".bmp",
           [["convert", "{src}", "-type", "TrueColor", "bmp3:{out}"]]),
)


def make_set(args, f, corpus):
    """WORK/formats/KEY: the photos in format F, each named as the photo is
    (made once; made again when the recipe changes)."""
    d = os.path.join(args.work, "formats", f.key)
    stamp = d + ".recipe"
    try:
        with open(stamp) as s:
            made = s.read().strip()
    except OSError:
        made = None
    if made == f.recipe() and os.path.isdir(d):
        return d
    print(f"bench: formats: writing the photos as {f.name} (once)", file=sys.stderr, flush=True)
    tmp = d + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(tmp)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(d)) as scratch:
        for photo in PHOTOS:
            src = os.path.join(corpus, photo)
            if not f.steps:
                shutil.copyfile(src, os.path.join(tmp, photo))
                continue
            stem = os.path.join(scratch, os.path.splitext(photo)[0])
            out = stem + f.suffix
            for step in f.steps:
                argv = [a.format(src=src, out=out, tmp=stem) for a in step]
                try:
                    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True)
                except OSError as e:
                    sys.exit(f"bench: formats: cannot run {argv[0]}: {e.strerror} "
                             f"(scripts/install-deps bench installs the encoders)")
                if done.returncode != 0 or (step is f.steps[-1] and not os.path.isfile(out)):
                    sys.exit(f"bench: formats: {' '.join(argv)} failed (status "
                             f"{done.returncode}): {(done.stderr or done.stdout).strip()}")
            os.replace(out, os.path.join(tmp, photo))
    os.rename(tmp, d)
    with open(stamp, "w") as s:
        s.write(f.recipe() + "\n")
    return d


def vips_reader(src):
    """The libvips loaders that read SRC's files, as vipsthumbnail would
    (vipsheader chooses by content, as it does), and None; or None and why
    not, where one of them cannot be read."""
    loaders = []
    for n in jpegs(src):
        done = subprocess.run(["vipsheader", os.path.join(src, n)], capture_output=True,
                              text=True)
        if done.returncode != 0:
            why = (done.stderr.strip().splitlines() or [f"status {done.returncode}"])[0]
            return None, f"{n}: {why}"
        loaders.append(done.stdout.strip().rsplit(", ", 1)[-1])
    return ", ".join(dict.fromkeys(loaders)), None


def megapixels(corpus):
    sizes = []
    for photo in PHOTOS:
        path = os.path.join(corpus, photo)
        sizes.append(image_width(path) * image_height(path) / 1e6)
    return f"{min(sizes):.1f} to {max(sizes):.1f} megapixels"


def section_formats(args, report, pixtrim):
    corpus = os.path.join(args.work, "corpus")
    subprocess.run([os.path.join(BENCH, "corpus.sh"), corpus], check=True)
    out = os.path.join(args.work, "out", "formats")
    sets = []  # (format, folder, vips loaders, why vipsthumbnail cannot read it)
    for f in FORMATS:
        src = make_set(args, f, corpus)
        sets.append((f, src) + vips_reader(src))
    # pixtrim and vipsthumbnail over each set at each width: {(key, width): tools}
    runs = {}
    for f, src, loader, _ in sets:
        for w in WIDTHS:
            tools = standard_tools(args, pixtrim, src, out, len(jpegs(src)),
                                   width=None if w == 800 else w, tag=f"-{f.key}-{w}",
                                   label=f", {f.name}, {w} wide", sharp=False, pillow=False,
                                   floor=False)
            runs[f.key, w] = [t for t in tools if t.role == "pixtrim" or loader]
        warm(src)
    tools = [t for ts in runs.values() for t in ts]
    run_rounds("formats", tools, args.runs, args.logs)

    def cells(f, w, loader):
        p, v = runs[f.key, w][0], (runs[f.key, w][1:] or [None])[0]
        if failed(p) or not loader or failed(v):
            return ["-"] * 3
        return [fmt(ratio(med(p, field), med(v, field))) for field in ("wall", "cpu", "rss")]

    rows = []
    for f, src, loader, why in sets:
        if loader:
            reader = f"`{loader}`" + "".join(
                f"; failed at {w} wide: {failed(runs[f.key, w][1])}" for w in WIDTHS
                if failed(runs[f.key, w][1]))
        else:
            reader = f"cannot read it ({why})"
        did = pixtrim_did([runs[f.key, w] for w in WIDTHS])
        row = [f.name, corpus_info(src).split(" in ")[0], reader,
               f"**{did}**" if did else "resized every file"]
        for w in WIDTHS:
            row += cells(f, w, loader)
        rows.append(row)
    header = ["format", "files", "vipsthumbnail reads it with", "pixtrim"] + \
        [f"{field}, {w} wide" for w in WIDTHS for field in ("wall", "CPU", "peak RSS")]
    made = "\n".join(f"- {f.name}: {f.shown()}, then renamed `PHOTO.jpg`"
                     for f, *_ in sets if f.steps)
    first = [t for w in WIDTHS for t in runs[FORMATS[2].key, w]]
    title = "Formats: the photos behind a .jpg name, 800 and 200 wide"
    report.add(
        f"## {title}\n\n"
        f"{len(PHOTOS)} photos of the corpus ({', '.join(PHOTOS)}; {megapixels(corpus)}) "
        f"written in each format by Debian's encoders, each file named as the photo "
        f"(`.jpg`), a folder a format in `{rel(os.path.join(args.work, 'formats'))}`; pixtrim "
        f"at its default size and at `-width 200`, vipsthumbnail at the same widths; "
        f"{args.runs} run(s) each. A run of pixtrim that prints a `Skipped` line has failed: "
        f"it is shown as skipped, not timed. JPEG and PNG, which pixtrim read before the "
        f"other formats, are references without targets of their own here.\n\n"
        "Ratios of pixtrim's medians to vipsthumbnail's:\n\n" + table(header, rows) +
        "\n\nThe files, made once from the photos:\n\n" + made +
        "\n\nEvery run:\n\n" + tools_table(tools) +
        f"\n\nCommands, for {FORMATS[2].name} (the other formats alike, each from its own "
        f"folder):\n\n" + commands(first))
    for w in WIDTHS:
        ts = [t for f, *_ in sets for t in runs[f.key, w]]
        groups = [Group(f.name, runs[f.key, w]) for f, *_ in sets]
        report.sections.append(Section("formats", f"Formats, {w} wide: {len(PHOTOS)} photos "
                                       f"in each format", ts, groups))
    for f, src, loader, why in sets:
        if f.targets:
            format_targets(report, f, [runs[f.key, w] for w in WIDTHS], loader, why)
    return tools


def pixtrim_did(pairs):
    """What pixtrim did with a set, where it did not resize every file (each
    thing said once, with the widths it happened at); PAIRS: pixtrim and
    vipsthumbnail (where it runs) at each width."""
    widths = {}  # (skipped files?, the run's problem): widths
    for w, (p, *_) in zip(WIDTHS, pairs):
        if failed(p):
            widths.setdefault((bool(skipped(p)), failed(p)), []).append(str(w))
    said = []
    for (skips, problem), ws in widths.items():
        at = " and ".join(ws) + " wide"
        if skips:  # "skipped N of M files: why"
            what, _, why = problem.partition(": ")
            said.append(f"{what} at {at}: {why}")
        else:
            said.append(f"failed at {at}: {problem}")
    return "; ".join(said)


def format_targets(report, f, pairs, loader, why):
    """Wall and peak RSS no more than vipsthumbnail's at every width, one
    target each; a width where pixtrim skipped the files misses both."""
    limit = f"<= {LIMIT:.2f} at " + " and ".join(f"{w} wide" for w in WIDTHS)
    for name, field in (("wall", "wall"), ("peak RSS", "rss")):
        target = f"formats, {f.name}: {name} / vipsthumbnail"
        did = pixtrim_did(pairs)
        if did:
            report.target(target, did, limit, False)
            continue
        if not loader:
            report.unchecked(target, limit, f"vipsthumbnail cannot read it ({why})")
            continue
        if any(failed(v) for _, v in pairs):
            report.unchecked(target, limit, "vipsthumbnail failed")
            continue
        ratios = [ratio(med(p, field), med(v, field)) for p, v in pairs]
        report.target(target, ", ".join(f"{r:.2f} at {w} wide" for r, w in zip(ratios, WIDTHS)),
                      limit, all(r <= LIMIT for r in ratios))
