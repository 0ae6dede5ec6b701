#!/usr/bin/env python3
"""Each side's profile beside the nginx worker's on the same side, in CPU s
per GiB moved: what run.sh recorded with J8_BENCH_PERF=DIR (one round, the
cpu-clock event, whose sample periods add up to CPU time; it is perf's
default only where there is no PMU, as in this project's virtual machines).

Usage: bench/lan/profiles.py DIR [symbols per side, default 25]

For each side, the CPU s/GiB of a few groups (the cipher, the kernel's
copies to and from user memory, pages the kernel allocates and zeroes, the
rest of the kernel, the C library and allocator, the program's own code),
then the symbols that cost most in either process.
"""
import collections
import subprocess
import sys

GIB_PER_GET = (256 << 20) / (1 << 30)

GROUPS = [
    ("cipher", lambda dso, sym: any(k in sym for k in ("ChaCha20", "chacha20", "poly1305", "Poly1305"))),
    ("kernel copies", lambda dso, sym: sym in ("_copy_to_iter", "_copy_from_iter", "copy_user_generic",
                                               "rep_movs_alternative", "_copy_from_user", "_copy_to_user")),
    ("kernel page allocation", lambda dso, sym: sym in ("post_alloc_hook", "clear_page_erms", "clear_page_rep",
                                                        "get_page_from_freelist", "__rmqueue_pcplist",
                                                        "__free_frozen_pages", "free_unref_page")),
    ("other kernel", lambda dso, sym: dso == "[kernel.kallsyms]"),
    ("libc and allocator", lambda dso, sym: dso.startswith(("libc", "libmimalloc", "libstdc++", "ld-linux", "[vdso]"))),
    ("own code and the rest", lambda dso, sym: True),
]


def costs(path):
    """CPU seconds per (dso, symbol) of one recording, where each sample was
    taken (its first frame)."""
    # Only a clock event's sample periods are nanoseconds of CPU: a machine
    # with a PMU records cycles unless told otherwise.
    events = subprocess.run(["perf", "evlist", "-i", path], capture_output=True, text=True).stdout.split()
    if not events or any(e.split(":")[0] not in ("cpu-clock", "task-clock") for e in events):
        sys.exit(f"{path} holds {' '.join(events) or 'no events'}: record with J8_BENCH_PERF_ARGS='-e cpu-clock'")
    out = subprocess.run(["perf", "report", "-i", path, "--no-children", "-g", "none", "-q",
                          "--sort", "dso,sym", "-F", "period,dso,sym"], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"perf report failed on {path}: {out.stderr.strip()}")
    got = collections.Counter()
    for line in out.stdout.splitlines():
        # "period  dso  [k] symbol"
        parts = line.split(None, 3)
        if len(parts) < 4 or not parts[0].isdigit():
            continue
        got[(parts[1], parts[3].strip())] += int(parts[0]) / 1e9
    return got


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    for side in ("serving", "dialling"):
        ours = costs(f"{folder}/{side}.data")
        theirs = costs(f"{folder}/nginx-{side}.data")
        per = lambda c, k: c[k] / GIB_PER_GET
        print(f"{side} side, CPU s/GiB: the daemon {sum(ours.values()) / GIB_PER_GET:.2f}, "
              f"the nginx worker {sum(theirs.values()) / GIB_PER_GET:.2f}")
        sums = collections.Counter()
        for which, c in (("ours", ours), ("nginx", theirs)):
            for key, s in c.items():
                name = next(n for n, match in GROUPS if match(*key))
                sums[(which, name)] += s / GIB_PER_GET
        for name, _ in GROUPS:
            print(f"  {sums[('ours', name)]:6.3f} {sums[('nginx', name)]:6.3f}  {name}")
        keys = sorted(set(ours) | set(theirs), key=lambda k: -(ours[k] + theirs[k]))
        print(f"  {'daemon':>6} {'nginx':>6}  symbol (dso)")
        for k in keys[:top]:
            print(f"  {per(ours, k):6.3f} {per(theirs, k):6.3f}  {k[1][:90]} ({k[0]})")


if __name__ == "__main__":
    main()
