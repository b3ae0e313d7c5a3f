#!/usr/bin/env python3
"""Benchmarks of brevalo-sprache against its anchors; prints a markdown table.

Run through bench/run.sh, which builds the program and the echo probe first.
Every figure is measured next to its anchor in the same run, on a private
PulseAudio server (tests/audio_rig.sh), with the real librivox recordings of
pocketsphinx-testdata.
"""

import argparse
import array
import datetime
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RIG = os.path.join(ROOT, "tests", "audio_rig.sh")
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
LOCALE = "en-US"
VOICE = "espeak-ng:gmw/en-US"
STILLE_SEK = 1.3  # the program's default silence that ends a sentence
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(*args):
    print("[bench %s]" % time.strftime("%H:%M:%S"), *args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- audio files


def read_wav_mono(path):
    """Samples of the first channel as ints, and the rate (16-bit PCM only)."""
    with wave.open(path) as w:
        assert w.getsampwidth() == 2, path
        rate, channels = w.getframerate(), w.getnchannels()
        data = array.array("h", w.readframes(w.getnframes()))
    return data[::channels], rate


def write_wav(path, samples, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(array.array("h", samples).tobytes())


def frame_db(samples, rate, frame_sec=0.01):
    n = max(1, int(rate * frame_sec))
    out = []
    for i in range(0, len(samples) - n + 1, n):
        s = sum(x * x for x in samples[i:i + n]) / n
        out.append(10 * math.log10(s / 32768.0 ** 2 + 1e-12))
    return out


def trailing_silence(path):
    """Seconds after the last non-silent 10 ms frame: a frame counts as speech
    when it is 12 dB above the recording's noise floor (its 10th percentile)."""
    samples, rate = read_wav_mono(path)
    dbs = frame_db(samples, rate)
    floor = sorted(dbs)[len(dbs) // 10]
    last = max(i for i, d in enumerate(dbs) if d > floor + 12)
    return len(samples) / rate - (last + 1) * 0.01


def energy_db(samples, start=0, end=None):
    part = samples[start:end]
    if not part:
        return float("nan")
    s = sum(x * x for x in part) / len(part)
    return 10 * math.log10(s / 32768.0 ** 2 + 1e-15)


# ---------------------------------------------------------------- text


def words(text):
    return re.sub(r"[^a-z' ]", " ", text.lower()).split()


def edit_distance(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def wer(refs, hyps):
    """Word error rate summed over utterances: total edits / reference words."""
    edits = sum(edit_distance(words(r), words(h)) for r, h in zip(refs, hyps))
    return edits / max(1, sum(len(words(r)) for r in refs))


def librivox():
    """(id, path, reference) of the five clips, in the transcription's order."""
    clips = []
    with open(os.path.join(LIBRIVOX, "transcription")) as f:
        for line in f:
            m = re.match(r"<s>(.*)</s>\s*\((.*)\)", line.strip())
            if m:
                clips.append((m.group(2)[-4:], os.path.join(LIBRIVOX, m.group(2) + ".wav"),
                              m.group(1).strip()))
    return clips


# ---------------------------------------------------------------- processes


def run_measured(argv, env=None, stdin=subprocess.DEVNULL):
    """Runs to the end; (stdout, CPU seconds user+sys, peak RSS MiB, status)."""
    p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return (out.decode(errors="replace"), usage.ru_utime + usage.ru_stime,
            usage.ru_maxrss / 1024.0, p.returncode)


def sphinx_transcript(path):
    out, cpu, rss, _ = run_measured(["pocketsphinx_continuous", "-infile", path,
                                     "-logfn", "/dev/null"])
    return " ".join(l.strip() for l in out.splitlines() if l.strip()), cpu, rss


class Rig:
    """Private sound server (classic PulseAudio, or PipeWire with
    pipewire-pulse); env() for the processes that use it."""

    def __init__(self, loopback=False, server="pulseaudio"):
        self.dir = tempfile.mkdtemp(prefix="brevalo-bench-rig-")
        self.server = server
        self.rig_env = dict(os.environ, RIG_SERVER=server)
        args = [RIG, "start", self.dir] + (["--loopback"] if loopback else [])
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, env=self.rig_env)
        self.environ = dict(os.environ)
        self.environ.update({
            "PULSE_SERVER": "unix:%s/native" % self.dir,
            "PULSE_RUNTIME_PATH": "%s/run/pulse" % self.dir,
            "PULSE_CLIENTCONFIG": "%s/client.conf" % self.dir,
            "HOME": "%s/home" % self.dir,
            "XDG_RUNTIME_DIR": "%s/run" % self.dir,
        })
        self.environ.pop("DISPLAY", None)

    def env(self):
        return self.environ

    def play_into_mic(self, wav):
        subprocess.run(["paplay", "-d", "micsink", wav], env=self.environ, check=True)

    def close(self):
        subprocess.run([RIG, "stop", self.dir], stdout=subprocess.DEVNULL, env=self.rig_env)
        shutil.rmtree(self.dir, ignore_errors=True)


class Listener:
    """The program in listening mode; every event line is kept with the
    monotonic time it arrived, and every command sent as a "<sent>" one."""

    def __init__(self, binary, env):
        self.p = subprocess.Popen([binary, LOCALE], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.events = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.usage = None

    def _read(self):
        import json
        for line in self.p.stdout:
            now = time.monotonic()
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.events.append((now, ev))
                self.cond.notify_all()

    def send(self, line):
        with self.cond:
            self.events.append((time.monotonic(), {"t": "<sent>", "text": line[:60]}))
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()

    def wait_for(self, kind, after=0.0, timeout=10.0, count=1):
        """The count-th event of this kind that arrived after `after`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [(t, e) for t, e in self.events if e.get("t") == kind and t > after]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or self.p.poll() is not None:
                    return None
                self.cond.wait(left)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def rss_mib(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return float("nan")

    def stop(self):
        """Ends the process; its peak RSS in MiB."""
        try:
            self.send("stopp")
            self.p.stdin.close()
        except OSError:
            pass
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(self.p.pid, os.WNOHANG)
            if pid:
                self.p.returncode = os.waitstatus_to_exitcode(status)
                self.usage = usage
                return usage.ru_maxrss / 1024.0
            time.sleep(0.05)
        self.p.kill()
        _, status, self.usage = os.wait4(self.p.pid, 0)
        self.p.returncode = os.waitstatus_to_exitcode(status)
        return self.usage.ru_maxrss / 1024.0


def start_listener(binary, rig):
    listener = Listener(binary, rig.env())
    ready = listener.wait_for("bereit", timeout=30)
    if ready is None:
        listener.stop()
        raise RuntimeError("listening mode did not start (no bereit)")
    return listener, ready[1]


# ---------------------------------------------------------------- figures


class Result:
    def __init__(self, name, values, target, ok, unit="", anchor="", note=""):
        self.name, self.values, self.target, self.ok = name, values, target, ok
        self.unit, self.anchor, self.note = unit, anchor, note


def fmt(x, digits=3):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "–"
    return ("%%.%df" % digits) % x


def spread(values, digits=3):
    if not values:
        return ["–", "–", "–"]
    return [fmt(min(values), digits), fmt(statistics.median(values), digits),
            fmt(max(values), digits)]


def recognition_cost(binary, runs):
    """CPU seconds of --datei over the five clips ÷ pocketsphinx_continuous."""
    clips = librivox()
    ratios, ours_wer, anchor_wer, ours_cpu, anchor_cpu = [], [], [], [], []
    env = dict(os.environ)
    for run in range(runs):
        ours_hyp, anchor_hyp, ours, anchor = [], [], 0.0, 0.0
        for _, path, _ in clips:
            out, cpu, _, status = run_measured([binary, "--datei", path, LOCALE], env=env)
            if status != 0:
                raise RuntimeError("--datei %s exited with %d" % (path, status))
            import json
            texts = []
            for line in out.splitlines():
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue
                if ev.get("t") == "satz":
                    texts.append(ev.get("text", ""))
            ours_hyp.append(" ".join(texts))
            ours += cpu
            hyp, cpu, _ = sphinx_transcript(path)
            anchor_hyp.append(hyp)
            anchor += cpu
        refs = [r for _, _, r in clips]
        ours_wer.append(wer(refs, ours_hyp))
        anchor_wer.append(wer(refs, anchor_hyp))
        ours_cpu.append(ours)
        anchor_cpu.append(anchor)
        ratios.append(ours / anchor)
        log("cost run %d: ours %.2f s CPU, anchor %.2f s CPU, ratio %.3f, WER %.3f vs %.3f"
            % (run + 1, ours, anchor, ours / anchor, ours_wer[-1], anchor_wer[-1]))
        log("  ours:   %s" % " | ".join(ours_hyp))
        log("  anchor: %s" % " | ".join(anchor_hyp))
    med = statistics.median(ratios)
    wer_ok = statistics.median(ours_wer) <= statistics.median(anchor_wer)
    return [
        Result("1 Recognition cost: CPU `--datei` ÷ CPU `pocketsphinx_continuous` (5 clips)",
               ratios, "≤ 0.70", med <= 0.70, "",
               "CPU s ours %s / anchor %s (min/med/max)" % ("/".join(spread(ours_cpu, 2)),
                                                           "/".join(spread(anchor_cpu, 2)))),
        Result("1 Word error rate, `--datei`", ours_wer,
               "≤ anchor (%s)" % fmt(statistics.median(anchor_wer)), wer_ok, "",
               "anchor WER %s (min/med/max)" % "/".join(spread(anchor_wer))),
    ]


def sentence_latency(binary, utterances):
    """End of speech into the microphone → "satz", minus stilleSek; and the
    peak RSS of that listening session against pocketsphinx_continuous on the
    same audio."""
    clips = librivox()
    tails = {path: trailing_silence(path) for _, path, _ in clips}
    rig = Rig()
    latencies, texts, refs, played = [], [], [], []
    try:
        listener, ready = start_listener(binary, rig)
        time.sleep(1.0)
        for i in range(utterances):
            _, path, ref = clips[i % len(clips)]
            rig.play_into_mic(path)
            end_of_speech = time.monotonic() - tails[path]
            played.append(path)
            got = listener.wait_for("satz", after=end_of_speech, timeout=STILLE_SEK + 6)
            if got is None:
                log("latency: no satz for utterance %d (%s)" % (i + 1, path))
                latencies.append(float("nan"))
                texts.append("")
            else:
                latencies.append(got[0] - end_of_speech - STILLE_SEK)
                texts.append(got[1].get("text", ""))
            refs.append(ref)
            # Anything else of this utterance settles before the next one.
            time.sleep(0.7)
        peak = listener.stop()
    finally:
        rig.close()
    log("latency per utterance: %s" % ", ".join(fmt(x, 3) for x in latencies))
    # The anchor hears the same audio: the same clips, one after another.
    with tempfile.TemporaryDirectory() as tmp:
        joined = []
        for path in played:
            s, rate = read_wav_mono(path)
            joined.extend(s)
            joined.extend([0] * rate)
        both = os.path.join(tmp, "all.wav")
        write_wav(both, joined, 16000)
        _, _, anchor_peak = sphinx_transcript(both)
    good = [x for x in latencies if not math.isnan(x)]
    missing = len(latencies) - len(good)
    med = statistics.median(good) if good else float("nan")
    worst = max(good) if good else float("nan")
    return [
        Result("2 Sentence latency: end of speech → `satz` − stilleSek (s), %d utterances"
               % utterances, good, "median ≤ 0.25, worst ≤ 0.45",
               bool(good) and missing == 0 and med <= 0.25 and worst <= 0.45, "",
               "listening-mode WER %s%s" % (fmt(wer(refs, texts)),
                                           ", %d without satz" % missing if missing else "")),
        Result("4 Peak RSS, listening mode hearing the clips − pocketsphinx_continuous (MiB)",
               [peak - anchor_peak], "≤ 15", peak - anchor_peak <= 15, "",
               "ours %.1f MiB, anchor %.1f MiB (`-infile` of the same clips)"
               % (peak, anchor_peak)),
    ]


def idle_listening(binary, seconds, window=10.0):
    """CPU share of one core while the microphone hears only quiet noise."""
    rig = Rig()
    shares = []
    with tempfile.TemporaryDirectory() as tmp:
        noise = os.path.join(tmp, "noise.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", noise, "synth",
                        str(seconds + 15), "pinknoise", "vol", "0.01"], check=True)
        level = energy_db(read_wav_mono(noise)[0])
        try:
            listener, ready = start_listener(binary, rig)
            echo = ready.get("echo")
            player = subprocess.Popen(["paplay", "-d", "micsink", noise], env=rig.env())
            time.sleep(5)
            c0, t0 = listener.cpu_seconds(), time.monotonic()
            c, t = c0, t0
            while t - t0 < seconds - 0.01:
                time.sleep(window)
                c1, t1 = listener.cpu_seconds(), time.monotonic()
                shares.append(100 * (c1 - c) / (t1 - t))
                c, t = c1, t1
            total = 100 * (c - c0) / (t - t0)
            heard = [e for _, e in listener.events if e.get("t") in ("teil", "satz")]
            player.kill()
            player.wait()
            listener.stop()
        finally:
            rig.close()
    log("idle: windows %s %%, total %.2f %%" % (", ".join(fmt(x, 2) for x in shares), total))
    return [Result("3 Idle listening, echo cancellation %s: CPU %% of one core, %d s of noise "
                   "at %.0f dBFS (%.0f s windows)" % ("on" if echo else "OFF?", seconds, level,
                                                       window),
                   shares, "≤ 2 %", total <= 2.0 and bool(echo), "",
                   "whole %d s: %.2f %%; %d teil/satz events from the noise"
                   % (seconds, total, len(heard)))]


PHRASES = ["turn on the light", "what time is it", "open the window please",
           "play some music", "stop the timer", "call my brother"]


def rss_growth(binary, utterances, tmp):
    """VmRSS after the 10th and after the last utterance of short phrases."""
    rig = Rig()
    gap = 2.0
    block = 10
    # One file per block of ten phrases with pauses that end each sentence.
    files = []
    for b in range(len(PHRASES)):
        samples = []
        for k in range(block):
            wav = os.path.join(tmp, "phrase.wav")
            subprocess.run(["espeak-ng", "-v", "en-us", "-w", wav,
                            PHRASES[(b + k) % len(PHRASES)]], check=True)
            s, rate = read_wav_mono(wav)
            samples.extend(s)
            samples.extend([0] * int(gap * rate))
        path = os.path.join(tmp, "block%d.wav" % b)
        write_wav(path, samples, rate)
        files.append(path)
    rss = {}
    satz = 0
    try:
        listener, _ = start_listener(binary, rig)
        time.sleep(1.0)
        start = time.monotonic()
        b = 0
        while satz < utterances:
            rig.play_into_mic(files[b % len(files)])
            b += 1
            # The last sentence of the block ends after the block's pause.
            time.sleep(0.5)
            satz = len([1 for t, e in listener.events if e.get("t") == "satz" and t > start])
            rss[b * block] = (listener.rss_mib(), satz)
            log("growth: %d phrases played, %d satz, VmRSS %.2f MiB"
                % (b * block, satz, rss[b * block][0]))
            if b * block >= 3 * utterances:
                break
        listener.stop()
    finally:
        rig.close()
    first = rss.get(block, (float("nan"), 0))[0]
    last_key = max(rss)
    last = rss[last_key][0]
    growth = last - first
    series = [v[0] for _, v in sorted(rss.items())]
    return [Result("4 VmRSS growth from utterance 10 to %d (MiB)" % last_key, [growth],
                   "≤ 1", growth <= 1.0, "",
                   "VmRSS after each 10: %s MiB; %d satz for %d phrases"
                   % (" ".join(fmt(x, 1) for x in series), satz, last_key))]


class SpeakerWatch:
    """parec on the speaker's monitor; finds when sound first appears after a
    given time. Both the program and the anchor are timed by this one reader."""

    RATE = 16000
    THRESHOLD = 100  # |sample| above about -50 dBFS

    def __init__(self, env):
        self.p = subprocess.Popen(["parec", "-d", "speaker.monitor", "--raw", "--format=s16le",
                                   "--rate=%d" % self.RATE, "--channels=1",
                                   "--latency-msec=5"], stdout=subprocess.PIPE, env=env)
        self.lock = threading.Lock()
        self.onsets = []  # times of loud chunks' first loud sample
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.p.stdout.fileno()
        rest = b""
        while True:
            data = os.read(fd, 4096)
            now = time.monotonic()
            if not data:
                return
            data = rest + data
            usable = len(data) - len(data) % 2
            rest = data[usable:]
            samples = array.array("h", data[:usable])
            for i, s in enumerate(samples):
                if abs(s) > self.THRESHOLD:
                    # The chunk ended now; sample i came len-i samples earlier.
                    with self.lock:
                        self.onsets.append(now - (len(samples) - i) / self.RATE)
                    break

    def first_sound_after(self, t, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                hits = [x for x in self.onsets if x > t]
            if hits:
                return hits[0]
            time.sleep(0.005)
        return None

    def quiet_since(self, seconds):
        with self.lock:
            return not self.onsets or time.monotonic() - self.onsets[-1] > seconds

    def close(self):
        self.p.kill()
        self.p.wait()


SPEECH = "The weather today is sunny with a light breeze from the west."


def speech_start(binary, trials):
    """Writing "sag" → first sound on the speaker, ÷ the same for
    espeak-ng --stdout | pacat into the same sink."""
    import json
    rig = Rig()
    ours, anchor = [], []
    try:
        listener, _ = start_listener(binary, rig)
        watch = SpeakerWatch(rig.env())
        # The null sink holds back playback that starts within about two
        # seconds of a new reader on its monitor: pacat's first sound came
        # after 1.67 s with the reader 0.2 s old, after 0.06 s with it 1 s
        # old, and ours after 0.3-1.2 s in the first two seconds. A desktop
        # has no such reader, so the trials wait until it has settled.
        time.sleep(3.0)

        def settle():
            deadline = time.monotonic() + 15
            while not watch.quiet_since(0.8) and time.monotonic() < deadline:
                time.sleep(0.05)

        for _ in range(trials):
            settle()
            t0 = time.monotonic()
            listener.send("sag " + json.dumps({"text": SPEECH, "stimme": VOICE}))
            first = watch.first_sound_after(t0)
            listener.wait_for("gesagt", after=t0, timeout=20)
            ours.append(first - t0 if first else float("nan"))
            settle()
            t0 = time.monotonic()
            p = subprocess.Popen("espeak-ng -v en-us --stdout '%s' | pacat -d speaker "
                                 "--file-format=wav" % SPEECH, shell=True, env=rig.env())
            first = watch.first_sound_after(t0)
            p.wait()
            anchor.append(first - t0 if first else float("nan"))
            log("speech start: ours %s s, anchor %s s" % (fmt(ours[-1]), fmt(anchor[-1])))
        watch.close()
        listener.stop()
    finally:
        rig.close()
    ratios = [a / b for a, b in zip(ours, anchor)]
    good = [r for r in ratios if not math.isnan(r)]
    return [Result("5 Speech start: `sag` → first sound ÷ `espeak-ng --stdout | pacat` "
                   "(%d trials)" % trials, good, "≤ 0.5",
                   len(good) == trials and statistics.median(good) <= 0.5, "",
                   "ours %s s, anchor %s s (min/med/max)"
                   % ("/".join(spread(ours)), "/".join(spread(anchor))))]


OWN_TEXT = ("Guten Tag. Ich bin Ihr Assistent und lese Ihnen jetzt die Nachrichten des Tages "
            "vor. In Berlin wurde heute über den Haushalt beraten, und in München regnet es "
            "seit dem Morgen. Die Bahn meldet Verspätungen auf vielen Strecken im Süden des "
            "Landes. Am Abend wird es kühler, und in der Nacht sinken die Temperaturen auf fünf "
            "Grad. Morgen scheint wieder die Sonne, und am Wochenende wird es warm.")
WARM_TEXT = "Einen Moment bitte, ich sehe gleich nach, was es Neues gibt."


PAUSE_SECONDS = 12


def echo(probe, runs, tmp, server, noise=False):
    """Echo reduction of the engine's canceller on the rig's loopback, and
    recognition of a user talking over the system's own speech; with noise,
    over the loud room's faint noise floor, as a real microphone hears."""
    clips = librivox()
    own = os.path.join(tmp, "own.wav")
    warm = os.path.join(tmp, "warm.wav")
    subprocess.run(["espeak-ng", "-v", "de", "-w", own, OWN_TEXT], check=True)
    subprocess.run(["espeak-ng", "-v", "de", "-w", warm, WARM_TEXT], check=True)
    own_samples, own_rate = read_wav_mono(own)
    own_seconds = len(own_samples) / own_rate
    user = os.path.join(tmp, "user.wav")
    joined = []
    for _, path, _ in clips:
        s, _ = read_wav_mono(path)
        joined.extend(s)
        joined.extend([0] * 8000)
    write_wav(user, joined, 16000)
    refs = [" ".join(r for _, _, r in clips)]
    anchor_hyp, _, _ = sphinx_transcript(user)
    anchor_wer = wer(refs, [anchor_hyp])

    rig = Rig(loopback=True, server=server)
    floor = None
    if noise:
        import own_voice
        floor = own_voice.Noise(rig, tmp)
    label = server + (" over a -65 dBFS noise floor" if noise else "")
    trace_tag = server + ("-noise" if noise else "")
    reductions, totals, ratios, clean_wers, over_wers, open_dbs = [], [], [], [], [], []
    paused_totals = []

    def capture(name, *args):
        out = os.path.join(tmp, name + ".wav")
        env = rig.env()
        # BENCH_ECHO_TRACE_DIR: the echo trace of each capture goes there,
        # named by server, capture and run, for bench/echo_replay.
        if os.environ.get("BENCH_ECHO_TRACE_DIR"):
            env = dict(env)
            env["BREVALO_ECHO_TRACE"] = "%s/%s-%s-%d.bin" % (
                os.environ["BENCH_ECHO_TRACE_DIR"], trace_tag, name, run + 1)
        r = subprocess.run([probe, "--out", out] + list(args), env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=180)
        if r.returncode != 0:
            raise RuntimeError("echo_bench: %s" % r.stderr.decode(errors="replace").strip())
        return out

    try:
        for run in range(runs):
            opened = read_wav_mono(capture("open", "--cancel", "off", "--own", own,
                                           "--warm", warm))[0]
            cancelled = read_wav_mono(capture("cancelled", "--cancel", "on", "--own", own,
                                              "--warm", warm))[0]
            # Only while the own voice plays; the tail after it is left out.
            end = int(own_seconds * 16000)
            open_db, cancelled_db = energy_db(opened, 0, end), energy_db(cancelled, 0, end)
            totals.append(open_db - cancelled_db)
            open_dbs.append(open_db)
            # Spread over 5 s windows of the own speech; a rest shorter than
            # 2.5 s joins the last window rather than being left out.
            i = 0
            while i < end:
                j = i + 80000 if end - (i + 80000) >= 40000 else end
                reductions.append(energy_db(opened, i, j) - energy_db(cancelled, i, j))
                i = j
            # An assistant that speaks again after a pause: the player's
            # stream has run dry in between.
            paused = read_wav_mono(capture("paused", "--cancel", "on", "--own", own,
                                           "--warm", warm, "--pause", str(PAUSE_SECONDS)))[0]
            paused_totals.append(open_db - energy_db(paused, 0, end))
            log("echo run %d: after a %d s pause, reduction %.1f dB"
                % (run + 1, PAUSE_SECONDS, paused_totals[-1]))
            clean_hyp, _, _ = sphinx_transcript(capture("clean", "--cancel", "on",
                                                        "--user", user))
            over_hyp, _, _ = sphinx_transcript(capture("over", "--cancel", "on", "--own", own,
                                                       "--warm", warm, "--user", user))
            clean_wers.append(wer(refs, [clean_hyp]))
            over_wers.append(wer(refs, [over_hyp]))
            ratios.append(over_wers[-1] / clean_wers[-1] if clean_wers[-1] > 0
                          else (1.0 if over_wers[-1] == 0 else float("inf")))
            log("echo run %d: open %.1f dB, cancelled %.1f dB, reduction %.1f dB; WER clean "
                "%.3f, over own voice %.3f" % (run + 1, open_db, cancelled_db, totals[-1],
                                               clean_wers[-1], over_wers[-1]))
            log("  clean: %s" % clean_hyp)
            log("  over:  %s" % over_hyp)
    finally:
        if floor:
            floor.close()
        rig.close()
    return [
        Result("6 Echo reduction, %s, on the loopback, canceller on vs off (dB), 5 s windows "
               "of %.0f s own speech" % (label, own_seconds), reductions, "≥ 35",
               statistics.median(totals) >= 35, "",
               "whole own speech: %s dB; echo heard without canceller %s dBFS"
               % ("/".join(spread(totals, 1)), "/".join(spread(open_dbs, 1)))),
        Result("6 Echo reduction, %s, after a %d s pause since the last own speech (dB), "
               "whole own speech" % (label, PAUSE_SECONDS), paused_totals, "≥ 35",
               statistics.median(paused_totals) >= 35, "",
               "against the same open capture; nothing played in the pause"),
        Result("6 WER over the own voice ÷ clean WER, %s (through the canceller)" % label,
               ratios, "≤ 1.3",
               statistics.median(ratios) <= 1.3, "",
               "WER clean %s, over own voice %s; anchor on the file %s"
               % ("/".join(spread(clean_wers)), "/".join(spread(over_wers)),
                  fmt(anchor_wer))),
    ]


# ---------------------------------------------------------------- main


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%d cores, %s" % (os.cpu_count(), model)


def table(results):
    lines = ["| Figure | min | median | max | target | met | anchor and notes |",
             "|---|---|---|---|---|---|---|"]
    for r in results:
        lo, med, hi = spread(r.values)
        cells = [r.name, lo, med, hi, r.target, "yes" if r.ok else "**NO**", r.anchor]
        lines.append("| %s |" % " | ".join(c.replace("|", "\\|") for c in cells))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--probe", required=True, help="the echo_bench program")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="fewer runs and utterances")
    mode.add_argument("--full", action="store_true", help="the default (kept for clarity)")
    ap.add_argument("--only", default="12345678", help="figures to measure, e.g. 25")
    ap.add_argument("--servers", default="pulseaudio,pipewire",
                    help="sound servers for figures 6, 7 and 8, side by side")
    ap.add_argument("--utterances", type=int, default=None,
                    help="own utterances per server and load for figure 7 (default 40)")
    ap.add_argument("--echo-runs", type=int, default=None,
                    help="runs per server for figure 6 (default 3)")
    ap.add_argument("--echo-noise", action="store_true",
                    help="figure 6 over the loud room's faint noise floor")
    ap.add_argument("--loads", default="0,2",
                    help="busy CPU loops beside figure 7, one run per value")
    args = ap.parse_args()

    quick = args.quick
    started = time.monotonic()
    results = []
    with tempfile.TemporaryDirectory(prefix="brevalo-bench-") as tmp:
        steps = [
            ("1", lambda: recognition_cost(args.binary, 2 if quick else 3)),
            ("2", lambda: sentence_latency(args.binary, 10 if quick else 12)),
            ("3", lambda: idle_listening(args.binary, 20 if quick else 60)),
            ("4", lambda: rss_growth(args.binary, 30 if quick else 100, tmp)),
            ("5", lambda: speech_start(args.binary, 3 if quick else 6)),
        ]
        import own_voice
        servers = [s for s in args.servers.split(",") if s]
        for server in servers:
            echo_runs = args.echo_runs or (1 if quick else 3)
            steps.append(("6", lambda server=server: echo(args.probe, echo_runs, tmp, server,
                                                          args.echo_noise)))
        utterances = args.utterances or (8 if quick else 40)
        for server in servers:
            for loops in [int(x) for x in args.loads.split(",") if x]:
                steps.append(("7", lambda server=server, loops=loops: [
                    own_voice.self_interruption(args.binary, server, utterances, loops, tmp)]))
        for server in servers:
            steps.append(("8", lambda server=server: own_voice.barge_in(
                args.binary, server, 5 if quick else 20, 2, tmp)))
        for key, step in steps:
            if key not in args.only:
                continue
            log("figure %s" % key)
            try:
                results.extend(step())
            except Exception as e:  # one broken figure must not hide the others
                log("figure %s failed: %r" % (key, e))
                results.append(Result("%s (failed)" % key, [], "", False, "", repr(e)))
    print("Measured %s on %s, mode %s, %.0f s.\n"
          % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"), machine(),
             "quick" if quick else "full", time.monotonic() - started))
    print(table(sorted(results, key=lambda r: r.name[0])))
    return 0 if all(r.ok for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
