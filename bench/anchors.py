"""The tools of a section: pixtrim and the anchors it is compared with over
the same files (vipsthumbnail, sharp, Pillow, the decode floor), and sharp's
installation from the npm registry."""

import json
import os
import shutil
import subprocess
import sys

from measure import BENCH, PYTHON, Tool, rel

SHARP_IN_FLIGHT = 2  # files sharp resizes at once: one a core on the 2-core machines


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
                   label="", sharp=True, pillow=True, floor=True):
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
             cwd=src, expect=expect, role="pixtrim", skip_lines=True),
        Tool("vips" + tag, "vipsthumbnail" + label,
             [os.path.join(BENCH, "vips_batch.sh"), src, o("vips")] + w, src, o("vips"),
             expect=expect, role="vips"),
    ]
    if sharp and args.sharp:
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
