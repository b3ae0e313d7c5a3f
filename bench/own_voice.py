"""Own voice in a loud room, on each sound server: figures 7 and 8 of bench.py.

7: self-interruption. The program speaks long utterances (8-30 s, English
   espeak-ng voice) with pauses of 2-12 s between them; some are cut by
   "still" and followed at once by a new "sag". The rig's loopback is the
   room: the own voice reaches the microphone at about -9 dBFS peak, over a
   faint noise floor. Nobody else speaks, so every "satz" or "unterbrochen"
   is the own voice taken for the user's.
8: barge-in. A librivox recording is played into the microphone while the
   program speaks: "unterbrochen" must come within 1.5 s of the first word,
   and the sentence that follows is compared (level, word error rate) with
   the same recording heard while the program is silent.
"""

import contextlib
import os
import random
import statistics
import subprocess
import time

import bench
from bench import Result, fmt, log, spread

SENTENCES = [
    "The weather today is mild with a light wind from the west.",
    "In the evening the sky will clear, so tomorrow morning will be cold and bright.",
    "Your next appointment is at half past three in the small meeting room on the second floor.",
    "The train to the city leaves every twenty minutes from the platform beside the old station.",
    "I have added milk, bread, apples and a bag of coffee to the shopping list you started.",
    "The package was sent on Monday and should arrive before the end of the week.",
    "Remember to water the plants on the balcony, because it has not rained for several days.",
    "The museum opens at ten and the guided tour through the new rooms takes about an hour.",
    "A timer for twelve minutes is running, and I will tell you when the pasta is ready.",
    "The concert in the park was moved to Saturday because of the storm warning.",
    "There are three new messages, one of them from the garage about the repair of your car.",
    "The library closes early on Fridays, so the books should be returned by Thursday.",
    "Traffic on the northern road is slow after an accident near the bridge.",
    "The recipe needs two eggs, a cup of flour, some sugar and a pinch of salt.",
    "Tomorrow the first meeting starts at nine and the last one ends at four.",
]
VOICE = "espeak-ng:gmw/en-US"
WORDS_PER_SECOND = 2.6  # espeak-ng's en-US voice at the default rate
ECHO_TAIL = 1.5  # seconds after "gesagt" that still belong to an utterance
BARGE_CLIP = "sense_and_sensibility_01_austen_64kb-0920"


def sag(text):
    import json
    return "sag " + json.dumps({"stimme": VOICE, "text": text})


def utterance_text(rng, seconds):
    words, parts = 0, []
    while words < seconds * WORDS_PER_SECOND:
        s = rng.choice(SENTENCES)
        parts.append(s)
        words += len(s.split())
    return " ".join(parts)


class Load:
    """Busy CPU loops beside the run, as on a busy desktop."""

    def __init__(self, loops):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(loops)]

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()


class Noise:
    """Faint white noise (about -65 dBFS) into the rig's microphone."""

    def __init__(self, rig, tmp):
        path = os.path.join(tmp, "noise.wav")
        if not os.path.exists(path):
            subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path, "synth",
                            "3600", "whitenoise", "vol", "0.001"], check=True)
        self.p = subprocess.Popen(["paplay", "-d", "micsink", path], env=rig.env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.p.kill()
        self.p.wait()


def wait_end(listener, after, timeout):
    """The "gesagt", or the "unterbrochen" that ended the speech instead."""
    deadline = time.monotonic() + timeout
    with listener.cond:
        while True:
            for t, e in listener.events:
                if t > after and e.get("t") in ("gesagt", "unterbrochen"):
                    return t, e
            left = deadline - time.monotonic()
            if left <= 0 or listener.p.poll() is not None:
                return None
            listener.cond.wait(left)


@contextlib.contextmanager
def loud_room(binary, server, loops, tmp):
    """The listening program on a rig with the loopback, a noise floor and
    busy loops beside; everything is ended again afterwards."""
    rig = bench.Rig(loopback=True, server=server)
    noise = Noise(rig, tmp)
    load = Load(loops)
    try:
        # BENCH_ECHO_TRACE_DIR: the program's echo trace of each run goes
        # there, for bench/echo_replay.
        if os.environ.get("BENCH_ECHO_TRACE_DIR"):
            rig.environ["BREVALO_ECHO_TRACE"] = "%s/%s-%d-%d.bin" % (
                os.environ["BENCH_ECHO_TRACE_DIR"], server, loops, int(time.time()))
        listener, _ = bench.start_listener(binary, rig)
        try:
            time.sleep(2)
            yield rig, listener
        finally:
            listener.stop()
            # BENCH_EVENT_LOG: every event and command of the run, with times.
            if os.environ.get("BENCH_EVENT_LOG"):
                import json
                with open(os.environ["BENCH_EVENT_LOG"], "w") as f:
                    for t, e in listener.events:
                        f.write("%.3f %s\n" % (t, json.dumps(e)))
    finally:
        load.close()
        noise.close()
        rig.close()


def events_between(listener, start, end, kinds):
    with listener.cond:
        return [(t, e) for t, e in listener.events if start < t <= end and e.get("t") in kinds]


def self_interruption(binary, server, utterances, loops, tmp, seed=7):
    rng = random.Random(seed)
    bad, lengths, details = [], [], []
    with loud_room(binary, server, loops, tmp) as (rig, listener):
        for i in range(utterances):
            seconds = rng.uniform(8, 30)
            cut = i % 4 == 3  # ended by "still", the next one follows at once
            started = time.monotonic()
            listener.send(sag(utterance_text(rng, seconds)))
            if listener.wait_for("spricht", after=started, timeout=15) is None:
                raise RuntimeError("no spricht for utterance %d" % (i + 1))
            if cut:
                time.sleep(rng.uniform(3, 6))
                listener.send("still")
                ended = wait_end(listener, started, 10)
            else:
                ended = wait_end(listener, started, seconds * 2 + 30)
            if ended is None:
                raise RuntimeError("no gesagt for utterance %d" % (i + 1))
            lengths.append(ended[0] - started)
            pause = 0.0 if cut else rng.uniform(2, 12)
            time.sleep(max(pause, 0.0))
            if not cut:
                time.sleep(max(0.0, ECHO_TAIL - pause))
            wrong = events_between(listener, started, time.monotonic(),
                                   ("satz", "unterbrochen"))
            if wrong:
                bad.append(i + 1)
                details.append("%d: %s" % (i + 1, "; ".join(
                    "%s %r" % (e["t"], e.get("text")) for _, e in wrong)))
            log("%s utterance %d/%d: %.1f s%s%s" % (
                server, i + 1, utterances, lengths[-1], " (cut by still)" if cut else "",
                ", TAKEN FOR THE USER: %s" % details[-1] if wrong else ""))
    return Result(
        "7 Self-interruption, %s, %d busy loops: own utterances taken for the user"
        % (server, loops), [float(len(bad))], "0 of ≥ 40", not bad and utterances >= 40, "",
        "%d utterances of %s s (min/median/max), pauses 2-12 s, every 4th cut by still%s"
        % (utterances, "/".join(spread(lengths, 1)),
           "; " + " | ".join(details) if details else ""))


def clip_onset(path):
    """Seconds from the start of a recording to its first word."""
    samples, rate = bench.read_wav_mono(path)
    dbs = bench.frame_db(samples, rate)
    floor = sorted(dbs)[len(dbs) // 10]
    return next(i for i, d in enumerate(dbs) if d > floor + 15) * 0.01


def heard_after(listener, after, quiet=4.0, timeout=25.0):
    """Sentences ("satz") from `after` until `quiet` seconds pass without one."""
    deadline = time.monotonic() + timeout
    texts, levels, last = [], [], after
    while time.monotonic() < deadline:
        got = listener.wait_for("satz", after=last, timeout=quiet)
        if got is None:
            break
        last = got[0]
        texts.append(got[1].get("text", ""))
        levels.append(got[1].get("pegel", float("nan")))
    return " ".join(texts), levels


def barge_in(binary, server, trials, loops, tmp, seed=11):
    rng = random.Random(seed)
    clips = {c[0]: c for c in bench.librivox()}
    # BENCH_BARGE_CLIP: another librivox recording's id ("0870") talks over
    # the own voice instead.
    _, clip, ref = clips[os.environ.get("BENCH_BARGE_CLIP", BARGE_CLIP[-4:])]
    onset = clip_onset(clip)
    alone_levels, alone_wers, delays, levels, wers, texts = [], [], [], [], [], []
    with loud_room(binary, server, loops, tmp) as (rig, listener):
        for _ in range(3):  # the recording heard while the program is silent
            t = time.monotonic()
            rig.play_into_mic(clip)
            text, lv = heard_after(listener, t)
            alone_levels.append(max(lv) if lv else float("nan"))
            alone_wers.append(bench.wer([ref], [text]))
            log("%s alone: pegel %s, WER %.2f: %s"
                % (server, fmt(alone_levels[-1], 1), alone_wers[-1], text))
        for trial in range(trials):
            started = time.monotonic()
            listener.send(sag(utterance_text(rng, 25)))
            listener.wait_for("spricht", after=started, timeout=15)
            time.sleep(rng.uniform(2.0, 4.0))
            played_at = time.monotonic()
            player = subprocess.Popen(["paplay", "-d", "micsink", clip], env=rig.env())
            got = listener.wait_for("unterbrochen", after=started, timeout=15)
            player.wait()
            # One before the recording played is the own voice's.
            delays.append(got[0] - played_at - onset if got and got[0] > played_at
                          else float("inf"))
            text, lv = heard_after(listener, started)
            levels.append(max(lv) if lv else float("nan"))
            wers.append(bench.wer([ref], [text]))
            texts.append(text)
            if listener.wait_for("gesagt", after=started, timeout=0.1) is None:
                listener.send("still")
            log("%s barge-in %d/%d: unterbrochen after %s s, pegel %s, WER %.2f: %s"
                % (server, trial + 1, trials, fmt(delays[-1], 2), fmt(levels[-1], 1),
                   wers[-1], text))
            time.sleep(2)
    alone_level = statistics.median(alone_levels)
    alone_wer = statistics.median(alone_wers)
    in_time = sum(1 for d in delays if d <= 1.5)
    gaps = [abs(lv - alone_level) for lv in levels]
    ratio = statistics.median(wers) / alone_wer if alone_wer > 0 else float("inf")
    return [
        Result("8 Barge-in, %s, %d busy loops: seconds from the first word to unterbrochen"
               % (server, loops), delays, "≤ 1.5 in ≥ 19 of 20",
               in_time >= 19 * trials / 20, "", "%d of %d in time" % (in_time, trials)),
        Result("8 Barge-in, %s: pegel of the sentence, dB off the recording heard alone"
               % server, gaps, "≤ 6", statistics.median(gaps) <= 6, "",
               "alone %s dB" % "/".join(spread(alone_levels, 1))),
        Result("8 Barge-in, %s: WER over the own voice ÷ WER alone" % server,
               [w / alone_wer if alone_wer > 0 else float("inf") for w in wers], "≤ 1.3",
               ratio <= 1.3, "", "WER alone %s, over own voice %s"
               % ("/".join(spread(alone_wers)), "/".join(spread(wers)))),
    ]
