#!/usr/bin/python3
"""Prints the tables of a beat_offset_real.sh run (Markdown) from its JSON lines (one per recording).

usage: beat_offset_real_summary.py RESULTS.jsonl [--transitions]

Per row (recordings of one KIND-SPEED-MODE-LOAD pooled): median / p95 / worst |offset| of every beat pair heard,
the signed median, and the engine's figures per transition summarised: how many automatic transitions fired
after their beat, the outgoing position at the start against the beat, the ratio against the true tempo ratio.
--transitions adds one line per transition.
"""
import json
import statistics
import sys

GOAL_MEDIAN, GOAL_P95 = 2.0, 6.0


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, int(round(q * (len(values) - 1)))))]


def spread(values, fmt="{:+.1f}"):
    if not values:
        return "—"
    return "/".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def main():
    rows = {}
    order = []
    for line in open(sys.argv[1]):
        if not line.strip():
            continue
        r = json.loads(line)
        if r["label"] not in rows:
            rows[r["label"]] = []
            order.append(r["label"])
        rows[r["label"]].append(r)
    print("| Row | Load | Pairs: median / p95 / worst abs(offset), ms | signed median | fades with pairs | "
          "incoming beats heard alone | fired after the beat | caught up | fired − beat, s (min/median/max) | outgoing at start − beat, ms (min/median/max) "
          "| ratio off the true ratio, % (min/median/max); within 0.2 % | Goal |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for label in order:
        recs = rows[label]
        offsets = [v for r in recs for v in r["offsets_ms"]]
        trs = [t for r in recs for t in r["per_transition"]]
        absolute = [abs(v) for v in offsets]
        row, load = label.rsplit("-", 1)
        cell = (f"{statistics.median(absolute):.2f} / {pct(absolute, 0.95):.2f} / {max(absolute):.2f} "
                f"({len(offsets)} pairs)") if offsets else "no pairs"
        signed = f"{statistics.median(offsets):+.2f}" if offsets else "—"
        measured = f'{sum(1 for t in trs if t["pairs"])} of {len(trs)}'
        fired = [t["fired_minus_beat_s"] for t in trs if t["fired_minus_beat_s"] is not None]
        late = f'{sum(1 for v in fired if v > 0)} of {len(fired)}' if "-auto" in row else "—"
        at_start = [t["out_at_start_minus_beat_ms"] for t in trs if t["out_at_start_minus_beat_ms"] is not None]
        ratio = "—"
        if "-tempo-" in row:
            errors = [t["ratio_error_pct"] for t in trs]
            ratio = (f'{spread(errors, "{:+.2f}")}; {sum(1 for e in errors if abs(e) <= 0.2)} of '
                     f'{len(errors)}')
        goal = "—"
        if offsets:
            goal = ("met" if statistics.median(absolute) <= GOAL_MEDIAN and pct(absolute, 0.95) <= GOAL_P95
                    else "missed")
        alone = sum(t["incoming_beats_alone"] for t in trs)
        # The engine's own flag, where its tool prints one.
        caught = [t["caughtUp"] for t in trs if "caughtUp" in t]
        caught = f"{sum(1 for c in caught if c)} of {len(caught)}" if caught else "—"
        print(f"| {row} | {load} | {cell} | {signed} | {measured} | {alone} | {late} | {caught} | {spread(fired, '{:+.3f}')} | "
              f"{spread(at_start)} | {ratio} | {goal} |")
    if "--transitions" in sys.argv:
        print()
        print("| Row | Pair | # | pairs | median / worst, ms | incoming beats alone | beat | fired at | "
              "outgoing at start − beat, ms | ratio / true | fade start − last hit, s | engine's other fields |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        known = {"pairs", "median_ms", "worst_ms", "incoming_beats_alone", "fired_minus_beat_s",
                 "out_at_start_minus_beat_ms", "ratio", "true_ratio", "ratio_error_pct", "beat", "fired_at",
                 "fade_after_last_hit_s", "out_points", "in_points", "out_beats_heard"}
        for label in order:
            for r in rows[label]:
                for n, t in enumerate(r["per_transition"]):
                    other = {k: v for k, v in t.items() if k not in known}
                    beat = f'{t["beat"]:.3f}' if t["beat"] is not None else "—"
                    print(f'| {label} | {"/".join(r["material"])} | {n} | {t["pairs"]} | {t["median_ms"]} / '
                          f'{t["worst_ms"]} | {t["incoming_beats_alone"]} | {beat} | {t["fired_at"]:.3f} | '
                          f'{t["out_at_start_minus_beat_ms"]} | {t["ratio"]:.4f} / {t["true_ratio"]:.4f} | '
                          f'{t["fade_after_last_hit_s"]} | {json.dumps(other) if other else ""} |')


if __name__ == "__main__":
    main()
