"""Running the benchmark's tools and measuring them: each tool a process of
its own at a raised priority, its wall time taken around it, its CPU time
and peak RSS as GNU time reports them; the medians of the samples; the mean
SSIM of its outputs (quality.py)."""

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


class Tool:
    """One command to measure: a batch over SRC, writing into OUT."""

    def __init__(self, key, label, argv, src, out=None, cwd=None, expect=None, env=None,
                 role=None, skip_lines=False):
        self.key, self.label, self.argv = key, label, argv
        self.src, self.out, self.cwd = src, out, cwd
        self.expect = expect  # outputs a complete run leaves; None: no outputs
        self.env = env  # variables added to the environment, shown in the command
        self.role = role  # "pixtrim" or the anchor's key
        # The tool says "Skipped <source>: <reason>" for a file it did not
        # resize (pixtrim does): such a run failed, however fast it was.
        self.skip_lines = skip_lines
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
        "skipped": 0,
    }
    if tool.skip_lines:
        sample["skipped"], sample["problem"] = skip_lines(log_path, tool.src)
    if proc.returncode != 0 and not sample["problem"]:
        sample["problem"] = f"exit status {proc.returncode} (see {rel(log_path)})"
    if tool.out:
        outs = [n for n in os.listdir(tool.out) if n.endswith("_s.jpg")]
        sample["bytes"] = sum(os.path.getsize(os.path.join(tool.out, n)) for n in outs)
        if len(outs) != tool.expect and not sample["problem"]:
            sample["problem"] = f"{len(outs)} outputs, expected {tool.expect} (see {rel(log_path)})"
    return sample


def skip_lines(log_path, src):
    """The files a run skipped, and a problem naming them and why (the
    reasons once each); 0 and None where it skipped none."""
    with open(log_path, errors="replace") as f:
        reasons = [line.split(": ", 1)[-1] for line in f.read().splitlines()
                   if line.startswith("Skipped ")]
    if not reasons:
        return 0, None
    why = "; ".join(dict.fromkeys(reasons))
    return len(reasons), f"skipped {len(reasons)} of {len(jpegs(src))} files: {why}"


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


def skipped(tool):
    """The most files a run of TOOL skipped (0: it resized every file)."""
    return max((s["skipped"] for s in tool.samples), default=0)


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


def image_field(path, field):
    done = subprocess.run(["vipsheader", "-f", field, path], capture_output=True, text=True,
                          check=True)
    return int(done.stdout)


def image_width(path):
    return image_field(path, "width")


def image_height(path):
    return image_field(path, "height")
