"""The chart of a run: every section's bars, written as SVG and, drawn by
Pillow, as PNG."""

import html
import os
import sys
import textwrap

from measure import failed, med, skipped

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
            label = t.label + (" (skipped files)" if skipped(t) else
                               " (failed)" if failed(t) else "")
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
