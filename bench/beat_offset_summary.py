#!/usr/bin/env python3
"""Prints the tables of a beat_offset.sh run (Markdown) from its JSON lines.

usage: beat_offset_summary.py RESULTS.jsonl
"""
import json
import sys

GOAL_MEDIAN, GOAL_P95 = 2.0, 6.0
ROWS = [("speed1-auto", "speed 1.0, automatic"), ("speed1-skip", "speed 1.0, skips"),
        ("tempo-auto", "tempo-matched, automatic"), ("tempo-skip", "tempo-matched, skips")]
MATERIALS = [("click", "click tracks 48 kHz"), ("drum44", "drum loops 44.1 kHz"), ("drum48", "drum loops 48 kHz")]


def cell(r):
    if not r or not r.get("pairs"):
        return "no pairs"
    return (f'{r["pairs_median_abs_ms"]:.2f} / {r["pairs_p95_abs_ms"]:.2f} / {r["pairs_worst_abs_ms"]:.2f} '
            f'({r["pairs"]} pairs, {r["fades_found"]} of {r["transitions"]} fades)')


def signed(r):
    return f'{r["pairs_median_signed_ms"]:+.2f}' if r and r.get("pairs") else "—"


def main():
    results = {}
    for line in open(sys.argv[1]):
        if line.strip():
            r = json.loads(line)
            results[r["label"]] = r
    loads = [l for l in ("idle", "busy") if any(k.endswith("-" + l) for k in results)]
    print("| Material | Row | Load | Start on the beat: median / p95 / worst abs(offset), ms | signed median | "
          "Anchor (poll tick): median / p95 / worst, ms | Median ours / anchor | Goal (≤ 2 / ≤ 6 ms) |")
    print("|---|---|---|---|---|---|---|---|")
    for m, mname in MATERIALS:
        for row, rname in ROWS:
            for load in loads:
                ours = results.get(f"{m}-{row}-onbeat-{load}")
                anchor = results.get(f"{m}-{row}-poll-{load}")
                if not ours and not anchor:
                    continue
                ratio = "—"
                if ours and anchor and ours.get("pairs") and anchor.get("pairs"):
                    ratio = f'{ours["pairs_median_abs_ms"] / max(anchor["pairs_median_abs_ms"], 1e-9):.3f}'
                met = "—"
                if ours and ours.get("pairs"):
                    ok = ours["pairs_median_abs_ms"] <= GOAL_MEDIAN and ours["pairs_p95_abs_ms"] <= GOAL_P95
                    met = "met" if ok else "missed"
                print(f"| {mname} | {rname} | {load} | {cell(ours)} | {signed(ours)} | {cell(anchor)} | {ratio} | "
                      f"{met} |")
    plain_rows = [(m, mname, row, rname, load) for m, mname in MATERIALS
                  for row, rname in (("speed1", "speed 1.0"), ("tempo", "tempo-matched")) for load in loads
                  if f"{m}-plain-{row}-{load}" in results]
    if plain_rows:
        print()
        print("The floor under the engine: two plain decks made as the engine makes them, the second paused on a "
              "drum onset and unpaused when a spin on the first one's position reaches a drum onset (no engine, "
              "no fade, four beats heard at full volume), against the engine's skips of the same run: median / "
              "p95 / worst abs(offset), ms, and the signed median.")
        print()
        print("| Material | Speed | Load | Plain decks | signed | Engine, skips | signed |")
        print("|---|---|---|---|---|---|---|")
        for m, mname, row, rname, load in plain_rows:
            plain = results[f"{m}-plain-{row}-{load}"]
            ours = results.get(f"{m}-{row}-skip-onbeat-{load}")
            print(f"| {mname} | {rname} | {load} | {cell(plain)} | {signed(plain)} | {cell(ours)} | {signed(ours)} |")
    print()
    print("Steadiness of one deck's beats: one deck alone (made as the engine makes its decks) playing 16 s of "
          "the material's first track at each speed; standard deviation / largest deviation of its beat "
          "intervals from their mean, ms (intervals counted).")
    print()
    print("| Material | Load | 1.0 | 0.96 | 1.04 |")
    print("|---|---|---|---|---|")
    for m, mname in MATERIALS:
        for load in loads:
            cells = []
            for speed in ("1.0", "0.96", "1.04"):
                r = results.get(f"{m}-steady-{speed}-{load}")
                cells.append(f'{r["sd_ms"]:.3f} / {r["worst_ms"]:.3f} ({r["intervals"]})'
                             if r and r.get("intervals") else "—")
            if any(c != "—" for c in cells):
                print(f"| {mname} | {load} | " + " | ".join(cells) + " |")
    print()
    print("The ramp back to 1.0 after tempo-matched skips, the incoming deck from 0.6 s into each fade to the next: "
          "with the ramp's start fitted to its beats (20 steps of 100 ms from the ratio to 1.0), the beat furthest "
          "from where the ramp's speeds put it, largest / median over the ramps (ms; a beat moved by 1 ms shows "
          "as 0.4-0.5 ms here), and the largest sample-to-sample jump after the fade against the largest of a "
          "steady deck at 1.0 in the speed 1.0 skips of the same run (a click would exceed 1).")
    print()
    print("| Material | Load | ramps | beat off the ramp's course, max / median | largest jump, ramp / steady |")
    print("|---|---|---|---|---|")
    for m, mname in MATERIALS:
        for load in loads:
            r = results.get(f"{m}-tempo-skip-onbeat-{load}")
            s = results.get(f"{m}-speed1-skip-onbeat-{load}")
            if not r or not r.get("ramps"):
                continue
            jump = "—"
            if s and s.get("steady_jump_max") and r.get("ramp_jump_max") is not None:
                jump = f'{r["ramp_jump_max"] / s["steady_jump_max"]:.3f}'
            print(f'| {mname} | {load} | {r["ramps"]} | {r["ramp_moved_max_ms"]:.3f} / '
                  f'{r["ramp_moved_median_ms"]:.3f} | {jump} |')
    print()
    print("Sounds without an attack, not counted as onsets (a drum whose start fell at the incoming deck's zero "
          "volume, heard only as the fade's next step made its body audible): "
          + ", ".join(f'{label} {r["without_attack"]}' for label, r in results.items()
                      if r.get("without_attack")) + ".")


if __name__ == "__main__":
    main()
