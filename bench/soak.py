#!/usr/bin/env python3
"""Long run: an utterance every few seconds into the microphone, with pause
and weiter, sag and still in between; prints resident memory over time and
how many sentences were lost or came twice.

    python3 bench/soak.py --binary build-bench/brevalo-sprache [--minutes 60]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--minutes", type=float, default=60.0)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="brevalo-soak-") as tmp:
        phrases = []
        for i, text in enumerate(bench.PHRASES):
            wav = os.path.join(tmp, "p%d.wav" % i)
            subprocess.run(["espeak-ng", "-v", "en-us", "-w", wav, text], check=True)
            phrases.append(wav)
        rig = bench.Rig()
        try:
            listener, _ = bench.start_listener(args.binary, rig)
            started = time.monotonic()
            end = started + args.minutes * 60
            spoken = lost = twice = paused_leaks = sag_rounds = sag_ok = 0
            rss = []
            cycle = 0
            next_rss = started
            while time.monotonic() < end and listener.p.poll() is None:
                cycle += 1
                pause = cycle % 10 == 0
                if pause:
                    listener.send("pause")
                before = time.monotonic()
                rig.play_into_mic(phrases[cycle % len(phrases)])
                time.sleep(2.5)  # longer than the silence that ends a sentence
                got = [e for t, e in listener.events if e.get("t") == "satz" and t > before]
                if pause:
                    paused_leaks += len(got)
                    listener.send("weiter")
                else:
                    spoken += 1
                    if not got:
                        lost += 1
                    texts = [e["text"] for e in got]
                    twice += len(texts) - len(set(texts))
                if cycle % 7 == 0:
                    sag_rounds += 1
                    t0 = time.monotonic()
                    listener.send('sag {"text":"Einen Moment bitte, ich schaue nach."}')
                    time.sleep(0.7)
                    listener.send("still")
                    if listener.wait_for("gesagt", after=t0, timeout=5):
                        sag_ok += 1
                    time.sleep(1.0)
                now = time.monotonic()
                if now >= next_rss:
                    rss.append(((now - started) / 60.0, listener.rss_mib()))
                    bench.log("soak: %.1f min, %d utterances, %d lost, %d twice, VmRSS %.1f MiB"
                              % (rss[-1][0], spoken, lost, twice, rss[-1][1]))
                    next_rss = now + 60
            alive = listener.p.poll() is None
            peak = listener.stop()
        finally:
            rig.close()

    first = rss[min(len(rss) - 1, 2)][1] if rss else float("nan")
    last = rss[-1][1] if rss else float("nan")
    print("| what | value |\n|---|---|")
    print("| minutes | %.1f |" % (args.minutes,))
    print("| process alive to the end | %s |" % ("yes" if alive else "NO"))
    print("| utterances heard (not paused) | %d |" % spoken)
    print("| utterances without a satz (lost) | %d |" % lost)
    print("| satz texts repeated within one utterance (duplicated) | %d |" % twice)
    print("| satz while paused | %d |" % paused_leaks)
    print("| sag/still rounds answered with gesagt | %d of %d |" % (sag_ok, sag_rounds))
    print("| VmRSS after ~2 min -> end (MiB) | %.1f -> %.1f (%+.1f) |" % (first, last, last - first))
    print("| peak RSS (MiB) | %.1f |" % peak)
    return 0 if alive and lost == 0 and twice == 0 and paused_leaks == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
