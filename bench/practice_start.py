#!/usr/bin/env python3
"""How soon a paused deck moves once unpaused, with and without the time-stretch filter (libmpv, ao=null).

A deck is seeked exactly while paused (as the engine cues the incoming deck of a transition or a loop jump),
left paused for 0.5 s, then unpaused while its audio-pts is read in a tight loop: the time until the position
moves is how late its sound starts. 0.3 s after the unpause the position is read again against the seek's
target plus 0.3 s at the speed: whether the position still shows the late start ("behind", in ms of the clock), which
a correction by the positions relies on. Prints, per filter, each start's delay and how far behind it reads.

Usage: bench/practice_start.py [starts per filter, default 10]
Environment: PRACTICE_FILTER (default the decks' rubberband string), PRACTICE_SPEED (default 0.7).
"""
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

mpv = ctypes.CDLL("libmpv.so.2")
mpv.mpv_create.restype = ctypes.c_void_p
mpv.mpv_set_option_string.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
mpv.mpv_initialize.argtypes = [ctypes.c_void_p]
mpv.mpv_command.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p)]
mpv.mpv_get_property.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
mpv.mpv_set_property_string.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
mpv.mpv_wait_event.argtypes = [ctypes.c_void_p, ctypes.c_double]
mpv.mpv_wait_event.restype = ctypes.POINTER(ctypes.c_int)  # event_id is the first field
mpv.mpv_terminate_destroy.argtypes = [ctypes.c_void_p]
PLAYBACK_RESTART, FORMAT_DOUBLE = 21, 5
FILTER = os.environ.get("PRACTICE_FILTER", "rubberband=window=short:pitch=speed:channels=together")
SPEED = os.environ.get("PRACTICE_SPEED", "0.7")


def command(h, *words):
    args = (ctypes.c_char_p * (len(words) + 1))(*[w.encode() for w in words], None)
    return mpv.mpv_command(h, args)


def position(h):
    value = ctypes.c_double()
    ok = mpv.mpv_get_property(h, b"audio-pts", FORMAT_DOUBLE, ctypes.byref(value)) >= 0
    return value.value if ok else None


def wait_restart(h):
    while mpv.mpv_wait_event(h, 5).contents.value != PLAYBACK_RESTART:
        pass


def delays(track, stretch, starts):
    h = mpv.mpv_create()
    options = {"ao": "null", "vid": "no", "config": "no", "audio-buffer": "0.05", "pause": "yes", "idle": "yes",
               "keep-open": "yes", "audio-pitch-correction": "yes" if stretch else "no",
               "af": FILTER if stretch else "", "speed": SPEED if stretch else "1.0"}
    for k, v in options.items():
        mpv.mpv_set_option_string(h, k.encode(), v.encode())
    mpv.mpv_initialize(h)
    command(h, "loadfile", track)
    wait_restart(h)
    found = []
    behind = []
    for i in range(starts):
        target = round(3 + 1.37 * i, 3)
        command(h, "seek", f"{target:.3f}", "absolute+exact")
        wait_restart(h)
        time.sleep(0.5)
        before = position(h)
        t0 = time.perf_counter()
        mpv.mpv_set_property_string(h, b"pause", b"no")
        while time.perf_counter() - t0 < 1.0:
            now = position(h)
            if now is not None and before is not None and now > before + 1e-6:
                break
        found.append((time.perf_counter() - t0) * 1000)
        while time.perf_counter() - t0 < 0.3:
            pass
        at = position(h)
        speed = float(SPEED) if stretch else 1.0
        behind.append((target + 0.3 * speed - at) / speed * 1000 if at is not None else float("nan"))
        mpv.mpv_set_property_string(h, b"pause", b"yes")
        time.sleep(0.2)
    mpv.mpv_terminate_destroy(h)
    return found, behind


def main():
    starts = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    track = os.path.join(tempfile.mkdtemp(prefix="practice_start_"), "clicks.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc='if(lt(mod(t,0.5),0.005),0.9*sin(2*PI*2000*t),0)':s=48000:d=20", "-ac", "2", track],
                   check=True)
    for name, stretch in (("no filter, speed 1.0", False), (f"{FILTER}, speed {SPEED}", True)):
        found, behind = delays(track, stretch, starts)
        print(f"{name}: position moved after " + ", ".join(f"{d:.2f}" for d in found)
              + f" ms; median {statistics.median(found):.2f}, max {max(found):.2f} ms")
        print(f"  behind 0.3 s after the unpause: " + ", ".join(f"{d:.2f}" for d in behind) + " ms")


if __name__ == "__main__":
    main()
