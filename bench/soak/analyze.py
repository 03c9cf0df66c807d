"""Turns a soak's raw files into DIR/soak.csv (one row per 10-s sample, for the
plot) and DIR/summary.txt (printed too), ending in "verdict: pass" or
"verdict: fail".

  analyze.py DIR --load-start EPOCH --load-end EPOCH --faults 0|1 --cpus N

Reads DIR/samples.csv, events.csv, faults.csv, load.json and teardown.txt as
soak.sh and load.py write them.
"""
import argparse
import csv
import json
import os
from collections import Counter, defaultdict

import load

# A failure whose exchange overlapped a fault window, or began up to this many
# seconds after it (a connection's own time limit), is the fault's doing.
FAULT_GRACE = 25
# Growth is judged on what the program holds for work in progress: the heap in
# use less the free buffers its pools keep for reuse. Not on the resident size,
# which also counts the freed memory the allocator keeps and moves in steps as
# its arenas grow, nor on the whole heap in use, whose pooled part follows the
# highest number of buffers ever in use at once (a ratchet bounded by the
# pools' limit, which each burst after a fault moves up). Those two are shown,
# not judged, when the finer figure is known.
SERIES = [("held_mib", "heap held MiB"), ("heap_mib", "heap in use MiB"),
          ("rss_mib", "resident memory MiB"), ("fds", "open descriptors"),
          ("threads", "threads"), ("live_tasks", "live tasks")]
MEMORY = ("held_mib", "heap_mib", "rss_mib")
# After a fault the load rebuilds its connections; samples from a fault's start
# until this many seconds after its end are not steady load.
FAULT_RECOVERY = 60


def growth_limit(series, first):
    return max(2.0, first * 0.05) if series.endswith("_mib") else max(5.0, first * 0.10)


def mean(values):
    return sum(values) / len(values)


def slope_per_10min(points):
    n = len(points)
    mx, my = mean([p[0] for p in points]), mean([p[1] for p in points])
    den = sum((x - mx) ** 2 for x, _ in points)
    return 0.0 if den == 0 else 600 * sum((x - mx) * (y - my) for x, y in points) / den


def read_csv(path):
    with open(path) as f:
        return list(csv.DictReader(f))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--load-start", type=int, required=True)
    parser.add_argument("--load-end", type=int, required=True)
    parser.add_argument("--faults", type=int, default=0)
    parser.add_argument("--cpus", type=int, default=1)
    args = parser.parse_args()
    path = lambda name: os.path.join(args.dir, name)
    t0, t1 = args.load_start, args.load_end
    ticks_per_s = os.sysconf("SC_CLK_TCK")

    samples = []
    for row in read_csv(path("samples.csv")):
        if not row["live_tasks"]:
            continue
        samples.append({"epoch": int(row["epoch"]), "rss_mib": int(row["rss_kib"]) / 1024,
                        "heap_mib": int(row.get("heap_kib") or 0) / 1024,
                        "pooled_mib": int(row.get("pooled_kib") or 0) / 1024,
                        "pooled_known": bool(row.get("pooled_kib")),
                        "fds": int(row["fds"]), "threads": int(row["threads"]),
                        "live_tasks": int(row["live_tasks"]), "ticks": float(row["cpu_ticks"]),
                        "loadavg": float(row["loadavg"])})
    for s in samples:
        s["held_mib"] = s["heap_mib"] - s["pooled_mib"] if s["heap_mib"] else 0
    windows = [(r["fault"], int(r["start"]), int(r["end"])) for r in read_csv(path("faults.csv"))]
    events = []
    if os.path.exists(path("events.csv")):
        with open(path("events.csv")) as f:
            for end, start, category, outcome, n in csv.reader(f):
                events.append((int(end), int(start), category, outcome, int(n)))

    def kind(category, outcome):
        if outcome == "ok":
            return "ok"
        return "intended" if outcome in load.INTENDED.get(category, ()) else "unexpected"

    def in_fault(start, end):
        return any(start <= w_end + FAULT_GRACE and end >= w_start for _, w_start, w_end in windows)

    # One row per sample; the load's outcomes counted over the interval before it.
    rows, previous = [], None
    for s in samples:
        lo = previous["epoch"] if previous else s["epoch"] - 10
        counts = Counter()
        for end, start, category, outcome, n in events:
            if lo < end <= s["epoch"]:
                k = kind(category, outcome)
                if k == "ok" and category in ("short", "dns"):
                    counts[category + "_ok"] += n
                elif k != "ok":
                    counts["fault_failures" if k == "unexpected" and in_fault(start, end) else k] += n
        cpu = 0.0
        if previous and s["epoch"] > previous["epoch"]:
            cpu = 100 * (s["ticks"] - previous["ticks"]) / ticks_per_s / (s["epoch"] - previous["epoch"])
        rows.append({"minute": round((s["epoch"] - t0) / 60, 3), "rss_mib": round(s["rss_mib"], 2),
                     "fds": s["fds"], "threads": s["threads"], "live_tasks": s["live_tasks"],
                     "cpu_percent": round(cpu, 1), "loadavg": s["loadavg"],
                     "short_ok": counts["short_ok"], "dns_ok": counts["dns_ok"],
                     "intended": counts["intended"], "unexpected": counts["unexpected"],
                     "fault_failures": counts["fault_failures"],
                     "heap_mib": round(s["heap_mib"], 2), "held_mib": round(s["held_mib"], 2)})
        previous = s
    with open(path("soak.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    # Shading for the plot: the fault windows, and the load's own span.
    with open(path("windows.gp"), "w") as f:
        f.write(f"set arrow from 0, graph 0 to 0, graph 1 nohead dt 2 lc rgb 'gray40'\n"
                f"set arrow from {(t1 - t0) / 60:.3f}, graph 0 to {(t1 - t0) / 60:.3f}, graph 1"
                " nohead dt 2 lc rgb 'gray40'\n")
        for name, start, end in windows:
            f.write(f"set object rect from {(start - t0) / 60:.3f}, graph 0 to "
                    f"{max(end - t0, start - t0 + 3) / 60:.3f}, graph 1 behind "
                    "fc rgb '#f4c0c0' fs solid noborder\n")

    lines, failed = [], []
    say = lines.append
    seconds = t1 - t0
    # Resident memory climbs for about four minutes while the load opens its
    # hundreds of connections and their threads' stacks and malloc arenas fill
    # (seen in every run on a 2-core machine), then stays flat.
    warmup = max(240, seconds // 10)
    loaded = [s for s in samples if t0 + warmup <= s["epoch"] <= t1
              and not any(w_start <= s["epoch"] <= w_end + FAULT_RECOVERY for _, w_start, w_end in windows)]
    busy = [r for r in rows if 0 < r["minute"] * 60 <= seconds]
    say(f"load: {seconds / 60:.1f} min{' with faults' if args.faults else ''}; "
        f"{args.cpus} CPUs, load average median {sorted(r['loadavg'] for r in busy)[len(busy) // 2]:.1f} "
        f"(max {max(r['loadavg'] for r in busy):.1f}); korvel-cli CPU median "
        f"{sorted(r['cpu_percent'] for r in busy)[len(busy) // 2]:.0f} % of one CPU")

    say(f"\ngrowth after a {warmup} s warm-up ({len(loaded)} samples under load"
        f"{f', fault windows and {FAULT_RECOVERY} s after each left out' if windows else ''};"
        " first quarter mean -> last quarter mean, least-squares slope):")
    if len(loaded) < 8:
        failed.append("too few samples after the warm-up to judge growth")
    else:
        q = len(loaded) // 4
        known = {"heap_mib": all(s["heap_mib"] > 0 for s in loaded),
                 "held_mib": all(s["heap_mib"] > 0 and s["pooled_known"] for s in loaded)}
        # The finest memory figure known is judged, the coarser ones shown.
        judged_memory = next(m for m in MEMORY if known.get(m, True))
        for series, label in SERIES:
            if not known.get(series, True):
                continue
            first = mean([s[series] for s in loaded[:q]])
            last = mean([s[series] for s in loaded[-q:]])
            slope = slope_per_10min([(s["epoch"], s[series]) for s in loaded])
            judged = series not in MEMORY or series == judged_memory
            grows = judged and last - first > growth_limit(series, first)
            say(f"  {label:20} {first:9.1f} -> {last:9.1f}  slope {slope:+8.2f} per 10 min"
                f"  range {min(s[series] for s in loaded):.1f}..{max(s[series] for s in loaded):.1f}"
                f"{'  GROWS' if grows else ''}{'' if judged else '  (not judged)'}")
            if grows:
                failed.append(f"{label} grew under steady load")

    before = [s for s in samples if s["epoch"] < t0]
    if before:
        idle, end = before[-1], samples[-1]
        say(f"\nidle before the load -> {end['epoch'] - t1} s after it:")
        for series, label in SERIES:
            if series == "held_mib" and not end["pooled_known"]:
                continue
            say(f"  {label:20} {idle[series]:9.1f} -> {end[series]:9.1f}")
        for series in ("live_tasks", "fds"):
            if end[series] > idle[series] + 5:
                failed.append(f"{series} did not settle after the load")

    outcomes = defaultdict(Counter)
    for end, start, category, outcome, n in events:
        k = kind(category, outcome)
        if k == "unexpected" and in_fault(start, end):
            k = "fault"
        outcomes[category][(k, outcome)] += n
    say("\noutcomes by kind (intended: the failures the load asks for; fault: during a fault"
        f" window or up to {FAULT_GRACE} s after it):")
    for category in sorted(outcomes):
        parts = [f"{k}:{o} {n}" if k != "ok" else f"ok {n}"
                 for (k, o), n in sorted(outcomes[category].items(), key=lambda i: -i[1])]
        say(f"  {category:10} " + ", ".join(parts))
    unexpected = sum(n for c in outcomes.values() for (k, _), n in c.items() if k == "unexpected")
    say(f"  unexpected failures: {unexpected}")
    if unexpected:
        failed.append(f"{unexpected} unexpected failures")
    with open(path("load.json")) as f:
        summary = json.load(f)
    if "short_seconds" in summary:
        s = summary["short_seconds"]
        say(f"  short exchange time (incl. the server's 100-600 ms hold): median {s['median']:.2f} s,"
            f" p99 {s['p99']:.2f} s, max {s['max']:.2f} s")
    if "stall_up_bytes" in summary:
        b = summary["stall_up_bytes"]
        say(f"  bytes taken before an upload stalled: median {b['median'] / 2**20:.1f} MiB,"
            f" max {b['max'] / 2**20:.1f} MiB")

    if windows:
        say("\nfaults (first short connection begun after the fault that succeeded):")
        for name, w_start, w_end in windows:
            firsts = [end for end, start, c, o, n in events
                      if c == "short" and o == "ok" and start >= w_end]
            during = sum(n for end, start, c, o, n in events
                         if kind(c, o) == "unexpected" and start <= w_end + FAULT_GRACE
                         and end >= w_start)
            if firsts:
                say(f"  {name:18} {w_end - w_start:3d} s long, {during} failures, "
                    f"connections succeed again {min(firsts) - w_end} s after it")
            else:
                say(f"  {name:18} {w_end - w_start:3d} s long, {during} failures, NO success after it")
                failed.append(f"nothing succeeded after the {name} fault")

    with open(path("teardown.txt")) as f:
        teardown = [line.strip() for line in f if line.strip()]
    say("\nteardown: " + ("clean (exit status 0, adapter gone, routes as before, namespaces gone)"
                          if not teardown else "; ".join(teardown)))
    failed += teardown
    say("\nverdict: " + ("pass" if not failed else "fail: " + "; ".join(failed)))
    text = "\n".join(lines) + "\n"
    with open(path("summary.txt"), "w") as f:
        f.write(text)
    print(text, end="")


if __name__ == "__main__":
    main()
