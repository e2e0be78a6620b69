#!/usr/bin/env python3
# report.py -- turns the raw figures of bench/run.sh into results.md and the plot's data.
# SPDX-License-Identifier: MIT
#
# Usage: report.py RESULTS_DIR OUT_MD PLOT_DATA PNG_NAME
# RESULTS_DIR holds, per bundle, NAME.unpack.ROUND.json, NAME.update.json and NAME.pack.json
# (hyperfine), NAME.rss (tool, KiB), NAME.tmp (size of /tmp in MiB, bytes of it filled) and
# NAME.sizes (key, bytes), and the file machine (key, text).
import glob
import json
import os
import statistics
import sys

BUNDLES = [("sample", "sample"), ("60mb", "60 MB"), ("headers", "8,700 headers"),
           ("tiny", "50,000 tiny files"), ("1gib", "1 GiB")]
SMALL_TMP = "launcher, /tmp a 64 MiB tmpfs"
TWO_CORES = "launcher, 2 cores"
SMALL_TMP_TWO_CORES = "launcher, /tmp a 64 MiB tmpfs, 2 cores"
# Every launch of the packer's payload, on all cores and on two.
LAUNCHES = ["launcher", SMALL_TMP, TWO_CORES, SMALL_TMP_TWO_CORES]
UNPACK_TOOLS = ["launcher", "launcher, gzip -6 payload", SMALL_TMP, TWO_CORES,
                SMALL_TMP_TWO_CORES, "tar xzf", "bsdtar xzf", "gzip -dc", "zlib inflate",
                "libdeflate, all cores", "libdeflate, one core", "cp -a"]
# The stages of a launch of the packer's payload; then the two passes that the streamed stage
# makes one (gzip into a ".tar", tar from it), which the launch no longer runs, and the gzip stage
# on the gzip -6 payload.
STAGES = ["stage: copy-out", "stage: streamed (gzip into tar)"]
OTHER_STAGES = ["stage: gzip", "stage: tar", "stage: gzip, zlib path"]
FLOORS = ["floor: cp", "floor: unshare, tmpfs mount"]
UPDATE_REFERENCE = "tar xzf over its output"
ONE_PERCENT_UPDATE = "launcher, update with 1% of the files changed"
ONE_PERCENT_UPDATE_GOAL = 0.3  # of the first install's time
PIECE_SIZES_KIB = [256, 512, 768, 1024, 2048, 4096]

# Parts of the launch in its profile, by the call in user space that spent the time (its
# inclusive share, kernel time included): perf's call graphs of the static launcher reach the C
# library's calls, where they stop on some machines, so the parts are named by those calls rather
# than by the launch's own functions. Each part: (label, symbol names or name prefixes ending
# in "*").
PROFILE_PARTS = [
    ("copy-out: the kernel's copy (copy_file_range)", ["copy_file_range"]),
    ("unpacking: libdeflate's decoding and CRC",
     ["deflate_decompress*", "build_decode_table", "crc32_*", "libdeflate_*"]),
    ("unpacking: reading the payload (pread)", ["__libc_pread", "pread64", "__pread64"]),
    ("unpacking: writing the files (write)", ["__write", "write"]),
    ("unpacking: making, linking and renaming files and folders",
     ["__openat64", "__open", "openat", "linkat", "renameat*", "rename", "mkdirat", "__mkdir",
      "unlinkat", "__unlink", "unlink", "fchmod", "utimensat", "__futimens", "fsync"]),
    ("process start (the loader, CPU features)", ["_dl_start", "_dl_relocate_static_pie",
                                                   "__libc_setup_tls", "init_cpu_features*"]),
]
PACK_TOOLS = ["mklauncher", "mklauncher -j 1", "tar czf", "tar cf - | pigz -6"]

# The goals the figures are judged by (ratios in one run).
LAUNCH_RATIO_GOAL = 0.35       # the packer's payload, to tar xzf
MANY_FILES_GOAL = 0.40         # the bundles of many small files' launch, to tar xzf
LARGE_BSDTAR_GOAL = 0.20       # the 1 GiB bundle's launch, to bsdtar xzf
LARGE_FLOOR_GOAL = 1.50        # the 1 GiB bundle's launch, to cp -a of the unpacked tree
SAMPLE_RATIO_GOAL = 0.30       # the sample bundle's launch, to tar xzf
ZLIB_LAUNCH_RATIO_GOAL = 0.60  # a gzip -6 payload (the zlib path), to tar xzf
PACK_RATIO_GOAL = 0.30         # mklauncher to tar czf
RSS_GOAL_KIB = 4 * 1024
RSS_FLAT = 0.10


def read_pairs(path):
    pairs = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("\t")
                pairs[key] = value
    return pairs


def read_runs(paths):
    """{command name: [seconds, ...]} over all the files, and the per-file medians."""
    times, per_round = {}, []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        medians = {}
        for result in data["results"]:
            times.setdefault(result["command"], []).extend(result["times"])
            medians[result["command"]] = statistics.median(result["times"])
        per_round.append(medians)
    return times, per_round


def symbol_name(text):
    """The function's name without its parameter list and object file."""
    text = text.split(" [")[0].strip()
    if ":" in text and text.startswith("???:"):
        text = text[4:]
    depth, end = 0, len(text)
    for i, c in enumerate(text):
        if c == "(" and depth == 0 and i > 0:
            end = i
            break
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
    return text[:end].strip()


def read_profile(results):
    """(how, [per-run {symbol: inclusive share in %}], [per-run kernel share in %] or None,
    [per-run CPU seconds] or None)."""
    runs, kernel, cpu = [], [], []
    for path in sorted(glob.glob(os.path.join(results, "profile.perf.*"))):
        shares = {}
        with open(path) as f:
            for line in f:
                # cpu-clock counts nanoseconds: the samples' CPU time, all threads together.
                if line.startswith("# Event count (approx.):"):
                    cpu.append(int(line.split(":")[1]) / 1e9)
                parts = line.split()
                # User-space symbols only ("[.]"): the kernel's time is counted in the calls
                # that spent it.
                if (len(parts) >= 4 and parts[0].endswith("%") and parts[1].endswith("%")
                        and parts[2] == "[.]"):
                    name = symbol_name(" ".join(parts[3:]))
                    shares[name] = max(shares.get(name, 0.0), float(parts[0][:-1]))
        runs.append(shares)
        with open(path.replace("profile.perf.", "profile.perf-dso.")) as f:
            kernel.append(sum(float(line.split()[0][:-1]) for line in f
                              if "[kernel" in line and line.split()[0].endswith("%")))
    if runs:
        return "perf", runs, kernel, cpu or None
    for path in glob.glob(os.path.join(results, "profile.callgrind.*")):
        shares, total = {}, None
        with open(path) as f:
            for line in f:
                parts = line.split(None, 2)
                if len(parts) == 3 and parts[1].startswith("(") and parts[0][0].isdigit():
                    count = int(parts[0].replace(",", ""))
                    if "PROGRAM TOTALS" in parts[2]:
                        total = count
                    elif total:
                        name = symbol_name(parts[2])
                        shares[name] = max(shares.get(name, 0.0), 100.0 * count / total)
        runs.append(shares)
    return ("callgrind", runs, None, None) if runs else (None, [], None, None)


def symbol_matches(name, wanted):
    """True when `name` is one of `wanted`, or starts with one of its "prefix*" entries."""
    return any(name.startswith(w[:-1]) if w.endswith("*") else name == w for w in wanted)


def cell(text):
    """`text` as a table cell: a "|" in it would end the cell."""
    return text.replace("|", "\\|")


def seconds(value):
    if value >= 1:
        return f"{value:.2f} s"
    return f"{value * 1000:.1f} ms"


def megabytes(value):
    return f"{int(value) / 1e6:.1f} MB"


def ratio_text(values):
    low, high = min(values), max(values)
    if len(values) == 1 or abs(high - low) < 0.005:
        return f"{values[0]:.2f}x"
    return f"{statistics.median(values):.2f}x ({low:.2f}-{high:.2f})"


def main():
    results, out_md, plot_data, png_name = sys.argv[1:5]
    machine = read_pairs(os.path.join(results, "machine"))
    bundles = [(key, label) for key, label in BUNDLES
               if glob.glob(os.path.join(results, f"{key}.unpack.*.json"))]
    lines = []
    say = lines.append
    goals = []  # (goal, figure, met)
    plot_rows = []

    say("# Benchmark results")
    say("")
    say("Made by `bench/run.sh` (see `bench/README.md` for what is measured and how). "
        "Times are wall-clock medians of all runs, with the fastest and slowest run; ratios are "
        "to `tar xzf` (unpacking) or `tar czf` (packing) timed in the same hyperfine run, as the "
        "median of the per-round ratios with their range when there were several rounds.")
    say("")
    say(f"![time against bundle size]({png_name})")
    say("")

    unpack = {}
    for key, label in bundles:
        unpack_files = sorted(glob.glob(os.path.join(results, f"{key}.unpack.*.json")))
        times, per_round = read_runs(unpack_files)
        pack_times, pack_rounds = read_runs(glob.glob(os.path.join(results, f"{key}.pack.json")))
        sizes = read_pairs(os.path.join(results, f"{key}.sizes"))
        rss = read_pairs(os.path.join(results, f"{key}.rss"))
        unpack[key] = (times, per_round, rss)

        say(f"## {label} bundle")
        say("")
        elf = ""
        if int(sizes.get("elf_files", "0") or 0) > 0:
            elf = (f", of which {sizes['elf_files']} ELF libraries from the system "
                   f"({megabytes(sizes['elf_bytes'])})")
        say(f"{megabytes(sizes['bundle_bytes'])} in {sizes['bundle_files']} files and "
            f"{sizes['bundle_folders']} folders{elf}; tar {megabytes(sizes['tar_bytes'])}, "
            f"payload (gzip -6 -n) {megabytes(sizes['payload_gzip6'])}. "
            f"{len(next(iter(times.values())))} runs of each command "
            f"in {len(per_round)} round(s); load average (1 min) {sizes.get('load_start', '?')} "
            f"when they began, {sizes.get('load_end', '?')} at the end.")
        say("")
        say("| command | median | fastest - slowest | ratio to tar xzf | ratio of the fastest runs "
            "| peak RSS |")
        say("|---|---:|---:|---:|---:|---:|")
        for tool in UNPACK_TOOLS + STAGES + OTHER_STAGES + FLOORS:
            if tool not in times:
                continue
            t = times[tool]
            ratios = [r[tool] / r["tar xzf"] for r in per_round]
            memory = f"{int(rss[tool]) / 1024:.1f} MiB" if tool in rss else ""
            fastest = min(t) / min(times["tar xzf"])
            say(f"| {cell(tool)} | {seconds(statistics.median(t))} | {seconds(min(t))} - "
                f"{seconds(max(t))} | {ratio_text(ratios)} | {fastest:.2f}x | {memory} |")
            if tool in UNPACK_TOOLS:
                plot_rows.append((tool, int(sizes["bundle_bytes"]), statistics.median(t)))
        stage_sum = sum(statistics.median(times[s]) for s in STAGES if s in times)
        say("")
        say(f"The launch's two stages of the packer's payload alone (copy-out, streamed) add up "
            f"to {seconds(stage_sum)}; its launch (stages, desktop steps, process start) takes "
            f"{seconds(statistics.median(times['launcher']))}. \"stage: gzip\" and \"stage: "
            f"tar\" are the two passes that the streamed stage makes one, each timed alone: the "
            f"launch writes no \".tar\". The launch in a 64 MiB /tmp includes \"floor: unshare, "
            f"tmpfs mount\". The libdeflate rows decode on "
            f"{machine.get('workers of the gzip stage (blocked payload)', '?')} worker(s), one per "
            f"core the process may use; the launch and its stages on as many, but no more than "
            f"its decoding memory holds (two for the packer's pieces of 768 KiB), whatever the "
            f"cores.")
        say("")

        peaks = read_pairs(os.path.join(results, f"{key}.tmp"))
        if peaks:
            payload = int(sizes["payload_mklauncher"])
            say("Peak use of /tmp by the launch of the packer's payload "
                f"({payload / 2**20:.1f} MiB), /tmp a tmpfs of its own, read every half "
                "millisecond:")
            say("")
            say("| /tmp | peak use | the payload |")
            say("|---|---:|---|")
            for mib, tmp in [("8192", "8 GiB tmpfs (room for the copy)"),
                             ("64", "64 MiB tmpfs")]:
                if mib not in peaks:
                    continue
                used = int(peaks[mib])
                way = "copied out to /tmp" if used >= payload else "read in place"
                say(f"| {tmp} | {used / 2**20:.1f} MiB | {way} |")
            say("")

        update_file = os.path.join(results, f"{key}.update.json")
        if os.path.exists(update_file):
            up_times, up_rounds = read_runs([update_file])
            say("Relaunch over the bundle that the same launcher file unpacked before (the new "
                "tree goes in over the earlier one), against `tar xzf` over its own earlier "
                f"output, in one hyperfine run; load average (1 min) "
                f"{sizes.get('load_update', '?')} when it began:")
            say("")
            say("| command | median | fastest - slowest | ratio to tar xzf over its output |")
            say("|---|---:|---:|---:|")
            for tool, t in up_times.items():
                ratios = [r[tool] / r[UPDATE_REFERENCE] for r in up_rounds]
                say(f"| {cell(tool)} | {seconds(statistics.median(t))} | {seconds(min(t))} - "
                    f"{seconds(max(t))} | {ratio_text(ratios)} |")
            say("")
            if ONE_PERCENT_UPDATE in up_times:
                first = statistics.median(times["launcher"])
                update = statistics.median(up_times[ONE_PERCENT_UPDATE])
                say(f"The update with 1% of the files changed ({sizes.get('files_changed_1pct', '?')} "
                    f"files) takes {update / first:.2f}x the time of the first install "
                    f"({seconds(update)} against {seconds(first)}, the launcher row above): the "
                    "unchanged files are compared with the installed ones, never written.")
                say("")
                if key == "1gib":
                    goals.append((f"update of 1% of the files <= {ONE_PERCENT_UPDATE_GOAL}x its "
                                  f"first install ({label})", f"{update / first:.2f}x",
                                  update / first <= ONE_PERCENT_UPDATE_GOAL))
        say("Packing the bundle folder:")
        say("")
        say("| command | median | fastest - slowest | ratio to tar czf |")
        say("|---|---:|---:|---:|")
        for tool in PACK_TOOLS:
            if tool not in pack_times:
                continue
            t = pack_times[tool]
            ratios = [r[tool] / r["tar czf"] for r in pack_rounds]
            say(f"| {cell(tool)} | {seconds(statistics.median(t))} | {seconds(min(t))} - "
                f"{seconds(max(t))} | {ratio_text(ratios)} |")
            plot_rows.append(("pack: " + tool, int(sizes["bundle_bytes"]), statistics.median(t)))
        say("")
        g6 = int(sizes["payload_gzip6"])
        say("Payload sizes of the same tar:")
        say("")
        say("| compressor | bytes | to gzip -6 |")
        say("|---|---:|---:|")
        for name, field in [("mklauncher", "payload_mklauncher"),
                            ("gzip -6 -n", "payload_gzip6"), ("gzip -9 -n", "payload_gzip9"),
                            ("pigz -6", "payload_pigz6")]:
            value = int(sizes[field])
            say(f"| {name} | {value:,} | {value / g6:.4f} |")
        say("")

        def ratio(tool, reference, rounds):
            return statistics.median([r[tool] / r[reference] for r in rounds])

        def launch_goal(reference, limit, tool="launcher", what="packer's payload"):
            if tool not in times:
                return
            launch = ratio(tool, reference, per_round)
            goals.append((f"whole launch, {what} <= {limit}x {reference} ({label})",
                          f"{launch:.2f}x (fastest runs: "
                          f"{min(times[tool]) / min(times[reference]):.2f}x)",
                          launch <= limit))
        if key == "sample":
            launch_goal("tar xzf", SAMPLE_RATIO_GOAL)
        if key == "1gib":
            cores = machine.get("cores", "all")
            for tool, what in [("launcher", f"packer's payload, {cores} cores"),
                               (TWO_CORES, "packer's payload, 2 cores")]:
                launch_goal("cp -a", LARGE_FLOOR_GOAL, tool, what)
                launch_goal("bsdtar xzf", LARGE_BSDTAR_GOAL, tool, what)
        if key in ("headers", "tiny"):
            launch_goal("tar xzf", MANY_FILES_GOAL)
            launch_goal("tar xzf", MANY_FILES_GOAL, TWO_CORES, "packer's payload, 2 cores")
        if key in ("60mb", "headers", "1gib"):
            launch_goal("tar xzf", LAUNCH_RATIO_GOAL)
            zlib = ratio("launcher, gzip -6 payload", "tar xzf", per_round)
            goals.append((f"whole launch, gzip -6 payload <= {ZLIB_LAUNCH_RATIO_GOAL}x tar xzf "
                          f"({label})", f"{zlib:.2f}x", zlib <= ZLIB_LAUNCH_RATIO_GOAL))
            pack = ratio("mklauncher", "tar czf", pack_rounds)
            goals.append((f"packing <= {PACK_RATIO_GOAL}x tar czf ({label})",
                          f"{pack:.2f}x the time of tar czf", pack <= PACK_RATIO_GOAL))
            size = int(sizes["payload_mklauncher"]) / g6
            goals.append((f"payload no larger than gzip -6 -n ({label})", f"{size:.4f}x gzip -6",
                          size <= 1.0))

    for tool, what in [("launcher", "packer's payload"),
                       ("launcher, gzip -6 payload", "gzip -6 payload"),
                       (SMALL_TMP, "packer's payload, /tmp a 64 MiB tmpfs")]:
        if "60mb" not in unpack or tool not in unpack["60mb"][2]:
            continue
        small = int(unpack["60mb"][2][tool])
        goals.append((f"peak RSS of the launch, {what} <= 4 MiB (60 MB)", f"{small / 1024:.2f} MiB",
                      small <= RSS_GOAL_KIB))
        if "1gib" in unpack and tool in unpack["1gib"][2]:
            large = int(unpack["1gib"][2][tool])
            growth = large / small - 1
            goals.append((f"peak RSS, {what}, flat within 10% from 60 MB to 1 GiB, <= 4 MiB",
                          f"{large / 1024:.2f} MiB at 1 GiB ({growth:+.1%})",
                          abs(growth) <= RSS_FLAT and large <= RSS_GOAL_KIB))

    # The launch's memory, whatever the number of cores and of members.
    for key, label in bundles:
        rss = unpack[key][2]
        measured = [(tool, int(rss[tool])) for tool in LAUNCHES if tool in rss]
        if measured:
            tool, most = max(measured, key=lambda pair: pair[1])
            goals.append((f"peak RSS of every launch of the packer's payload, all cores and 2, "
                          f"<= 4 MiB ({label})", f"{most / 1024:.2f} MiB ({tool})",
                          most <= RSS_GOAL_KIB))

    pieces = os.path.join(results, "60mb.pieces.json")
    if os.path.exists(pieces):
        times, per_round = read_runs([pieces])
        pack_times, pack_rounds = read_runs([os.path.join(results, "60mb.piecepack.json")])
        rss = read_pairs(os.path.join(results, "60mb.pieces.rss"))
        payload = read_pairs(os.path.join(results, "60mb.pieces.sizes"))
        g6 = int(read_pairs(os.path.join(results, "60mb.sizes"))["payload_gzip6"])
        say("## Piece size (60 MB bundle)")
        say("")
        say("The packer's payload in pieces of 256 KiB to 4 MiB (`mklauncher -b`): the whole "
            "launch against `tar xzf` in one hyperfine run, its peak memory, the packing against "
            "`tar czf` in another, and the payload's size.")
        say("")
        say("| piece | launch | ratio to tar xzf | peak RSS | packing | ratio to tar czf "
            "| payload bytes | to gzip -6 |")
        say("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for kib in PIECE_SIZES_KIB:
            launch, pack = f"launcher -b {kib}", f"mklauncher -b {kib}"
            if launch not in times or pack not in pack_times:
                continue
            size = int(payload[str(kib)])
            say(f"| {kib} KiB | {seconds(statistics.median(times[launch]))} | "
                f"{ratio_text([r[launch] / r['tar xzf'] for r in per_round])} | "
                f"{int(rss[launch]) / 1024:.1f} MiB | {seconds(statistics.median(pack_times[pack]))} | "
                f"{ratio_text([r[pack] / r['tar czf'] for r in pack_rounds])} | {size:,} | "
                f"{size / g6:.4f} |")
        say("")

    how, profiles, kernel, cpu = read_profile(results)
    if profiles and "60mb" in unpack:
        launch = statistics.median(unpack["60mb"][0]["launcher"])
        say("## Where the launch's time goes (60 MB bundle)")
        say("")
        if how == "perf":
            total = statistics.median(cpu) if cpu else launch
            say(f"perf, CPU-clock samples with call graphs of all threads, {len(profiles)} launches "
                "of the launcher image with its symbols kept, with the packer's payload; each "
                "part's share includes the kernel time of the system calls it makes. The time is "
                f"the share of the CPU time the launches took, {seconds(total)} in the median (the "
                "gzip stage's workers run at once, so the parts add up to more than the wall "
                "time).")
            launch = total
        else:
            say("callgrind, instructions in user space only (perf could not sample here), one "
                "launch of the launcher image with its symbols kept.")
        say("")
        say("| part | share | about |")
        say("|---|---:|---:|")
        rest = 100.0
        for label, wanted in PROFILE_PARTS:
            values = [sum(share for name, share in p.items() if symbol_matches(name, wanted))
                      for p in profiles]
            share = statistics.median(values)
            rest -= share
            say(f"| {label} | {share:.1f}% | {seconds(launch * share / 100)} |")
        say(f"| the rest: the launch's own code, threads, exit, shells of the desktop commands "
            f"| {rest:.1f}% | "
            f"{seconds(launch * rest / 100)} |")
        if kernel:
            k = statistics.median(kernel)
            say("")
            say(f"In the kernel: {k:.0f}% of the samples ({seconds(launch * k / 100)}): page-cache "
                "copies and system calls.")
        say("")

    say("## Goals")
    say("")
    say("| goal | figure | met |")
    say("|---|---|---|")
    for goal, figure, met in goals:
        say(f"| {cell(goal)} | {figure} | {'yes' if met else 'no'} |")
    say("")
    say("## Machine")
    say("")
    say("| | |")
    say("|---|---|")
    for key, value in machine.items():
        say(f"| {key} | {value} |")
    say("")

    with open(out_md, "w") as f:
        f.write("\n".join(lines))
    # One block per tool, separated by two blank lines, as gnuplot's "index" reads them; one file
    # for unpacking, one for packing.
    for suffix, wanted in [("unpack", lambda t: not t.startswith("pack: ")),
                           ("pack", lambda t: t.startswith("pack: "))]:
        with open(f"{plot_data}.{suffix}", "w") as f:
            tools = []
            for tool, _, _ in plot_rows:
                if wanted(tool) and tool not in tools:
                    tools.append(tool)
            for tool in tools:
                f.write(f'"{tool.removeprefix("pack: ")}"\n')
                for name, size, median in plot_rows:
                    if name == tool:
                        f.write(f"{size / 1e6:.3f} {median:.6f}\n")
                f.write("\n\n")

if __name__ == "__main__":
    main()
