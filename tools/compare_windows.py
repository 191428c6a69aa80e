#!/usr/bin/python3
"""Runs the Linux build and the Windows build (under Wine) on the example level, two corpus maps and a
compiled corpus map, with both extensions, and checks that their files agree: TGA byte for byte, PFM
values within 1e-4 relative, the radar PNG identical or differing on at most 0.1 % of its pixels by
at most 2 levels, the overview text the same apart from line ends. DDS pictures are compared and
reported. The Windows runs have Wine's heap checks on, and any complaint of theirs fails the comparison.

Usage: tools/compare_windows.py <Linux build folder> <Windows build folder> [corpus folder]
"""
import array
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Two map files and a compiled map, under the corpus folder.
CORPUS_MAPS = ["maps/csgo_sdk/cs_office.vmf", "maps/hdtf/a3c1p2_jump.vmf",
               "bsp/lanofdoom_counterstrikesource-maps/cs_crackhouse/maps/cs_crackhouse.bsp"]


def read_pfm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts, at = [], 0
    while len(parts) < 4:  # kind, width, height, scale: whitespace-ended tokens
        end = at
        while data[end:end + 1] not in (b" ", b"\n", b"\r", b"\t"):
            end += 1
        if end > at:
            parts.append(data[at:end].decode())
        at = end + 1
    values = array.array("f")
    values.frombytes(data[at:])
    if float(parts[3]) > 0:  # big-endian
        values.byteswap()
    return parts[0], parts[1] + "x" + parts[2], values


def compare_pfm(a, b):
    kind_a, size_a, va = read_pfm(a)
    kind_b, size_b, vb = read_pfm(b)
    if (kind_a, size_a, len(va)) != (kind_b, size_b, len(vb)):
        return False, "headers differ"
    worst = 0.0
    for x, y in zip(va, vb):
        if x != y:
            scale = max(abs(x), abs(y))
            worst = max(worst, abs(x - y) / scale if scale > 0 else 0.0)
    return worst <= 1e-4, "largest relative difference %.3g" % worst


def compare_png(a, b):
    from PIL import Image

    ia, ib = Image.open(a).convert("RGBA"), Image.open(b).convert("RGBA")
    if ia.size != ib.size:
        return False, "sizes differ"
    pa, pb = ia.tobytes(), ib.tobytes()
    if pa == pb:
        return True, "identical pixels"
    differing, worst = 0, 0
    for i in range(0, len(pa), 4):
        d = max(abs(pa[i + k] - pb[i + k]) for k in range(4))
        if d:
            differing += 1
            worst = max(worst, d)
    share = differing / (ia.size[0] * ia.size[1])
    return share <= 0.001 and worst <= 2, "%d pixels (%.4f %%) differ, by at most %d levels" % (
        differing, share * 100, worst)


def run(command, cwd, env=None):
    started = time.monotonic()
    r = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       errors="replace", env=env)
    if r.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(command), r.stdout[-3000:]))
    # Wine's heap checks name every free of a block that is not one (a thread's storage freed
    # before its objects, say), which on Windows corrupts the heap and now and then crashes a run.
    bad = [line for line in r.stdout.splitlines() if ":heap:" in line]
    if bad:
        sys.exit("the heap checks failed (%d lines): %s\n%s" % (len(bad), " ".join(command), "\n".join(bad[:10])))
    return time.monotonic() - started


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    linux, windows = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    corpus = sys.argv[3] if len(sys.argv) > 3 else os.path.join(source, "..", "shared", "corpus")
    wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
    programs = {"linux": [os.path.join(linux, "Quorvel")], "windows": [wine, os.path.join(windows, "Quorvel.exe")]}

    example_game = os.path.join(linux, "example", "game", "quorvel_example", "gameinfo.txt")
    jobs = [("qvl_example", os.path.join(source, "examples", "maps", "qvl_example.vmf"), ["-g", example_game])]
    for m in CORPUS_MAPS:
        path = os.path.join(corpus, m)
        if os.path.isfile(path):
            jobs.append((os.path.splitext(os.path.basename(m))[0], path, []))
        else:
            print("corpus map %s not found: compared on the example level only" % path)

    heap_checks = dict(os.environ, WINEDEBUG="warn+heap")
    failed = 0
    work = tempfile.mkdtemp(prefix="qvl_compare_")
    try:
        for name, vmf, extra in jobs:
            for ext in ("qvl_substance", "qvl_radar"):
                times = {}
                for side, program in programs.items():
                    out = os.path.join(work, side, ext)
                    os.makedirs(out, exist_ok=True)
                    times[side] = run(program + [vmf, *extra, "--extension=" + ext, "-o", os.path.join(out, name)],
                                      work, heap_checks if side == "windows" else None)
                files = sorted(f for f in os.listdir(os.path.join(work, "linux", ext)) if f.startswith(name))
                for f in files:
                    a, b = os.path.join(work, "linux", ext, f), os.path.join(work, "windows", ext, f)
                    if not os.path.exists(b):
                        ok, how = False, "missing from the Windows run"
                    elif f.endswith(".pfm"):
                        ok, how = compare_pfm(a, b)
                    elif f.endswith(".png"):
                        ok, how = compare_png(a, b)
                    elif f.endswith(".txt"):
                        ta, tb = open(a, "rb").read(), open(b, "rb").read()
                        ok = ta.replace(b"\r\n", b"\n") == tb.replace(b"\r\n", b"\n")
                        how = "same text" + (", CRLF on Windows" if b"\r\n" in tb else "") if ok else "text differs"
                    else:
                        same = open(a, "rb").read() == open(b, "rb").read()
                        ok = same or f.endswith(".dds")
                        how = "identical" if same else "bytes differ"
                    failed += not ok
                    print("%-4s %-12s %-34s %s" % ("ok" if ok else "FAIL", ext, f, how))
                print("     %-12s %-34s Linux %.2f s, Windows under Wine %.2f s" % (ext, name, times["linux"],
                                                                                       times["windows"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("Windows outputs agree with Linux" if failed == 0 else "%d files disagree" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
