#!/usr/bin/env python3
"""Word error rate and extra sentences of the file test on every real
recording of pocketsphinx-testdata, set by set, next to pocketsphinx_continuous.

  bench/recognition_sets.py [--binary build/brevalo-sprache] [--runs N]
                            [--sets librivox,cards,commands,pairs] [--rates 16000,44100]

Sets (all from /usr/share/pocketsphinx/test/data):
  librivox  the five clips, transcripts from librivox/transcription
  cards     cards/001-005.wav, transcripts from cards/cards.transcription
  commands  goforward.raw ("go forward ten meters"), something.raw ("go
            somewhere and do something"), tidigits/dhd.2934z.raw (digits from
            its name: "two nine three four zero"); numbers.raw has no
            transcript and is counted for extra sentences only
  pairs     two recordings in one file, 2.5 s of silence between them
            (cards 001+003, goforward+something, cards 004+002)

Every file is fed as shipped (16 kHz mono) and, with --rates 44100, as a
44.1 kHz stereo conversion made with sox. Every recording holds one spoken
sentence, a pair two: a "satz" beyond that is counted as extra (a sentence
nobody said, or one sentence cut in two). The continuous tool decodes the 16 kHz
file; its figures are the anchor for both rates. It is also shown on each
converted file taken back to 16 kHz mono by sox, for the spread that a
resampling alone causes.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = "/usr/share/pocketsphinx/test/data"


def words(text):
    return [w for w in text.lower().split() if w not in ("<s>", "</s>")]


def align(ref, hyp):
    """Edit distance and, for each hypothesis word, whether it is an insertion."""
    n, m = len(ref), len(hyp)
    d = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        d[i][0] = i
    for j in range(m + 1):
        d[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]))
    inserted = [False] * m
    i, j = n, m
    while j > 0:
        if i > 0 and d[i][j] == d[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]):
            i, j = i - 1, j - 1
        elif d[i][j] == d[i][j - 1] + 1:
            inserted[j - 1] = True
            j -= 1
        else:
            i -= 1
    return d[n][m], inserted


def transcription(path):
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            text, _, name = line.rpartition("(")
            out[name.rstrip(")").strip()] = " ".join(words(text))
    return out


def sox(args):
    # -R: the same dither every time, so that runs can be compared.
    subprocess.run(["sox", "-R"] + args, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def raw_to_wav(raw, wav):
    sox(["-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", raw, wav])


def recordings(tmp, sets):
    """(set, name, 16 kHz wav, reference or None, sentences spoken)."""
    out = []
    if "librivox" in sets:
        refs = transcription(os.path.join(DATA, "librivox", "transcription"))
        for name, ref in refs.items():
            out.append(("librivox", name[-4:], os.path.join(DATA, "librivox", name + ".wav"), ref, 1))
    cards = transcription(os.path.join(DATA, "cards", "cards.transcription"))
    if "cards" in sets:
        for name, ref in sorted(cards.items()):
            out.append(("cards", name, os.path.join(DATA, "cards", name + ".wav"), ref, 1))
    commands = {
        "goforward": ("goforward.raw", "go forward ten meters"),
        "something": ("something.raw", "go somewhere and do something"),
        "dhd.2934z": ("tidigits/dhd.2934z.raw", "two nine three four zero"),
        "numbers": ("numbers.raw", None),
    }
    wavs = {}
    for name, (raw, _) in commands.items():
        wavs[name] = os.path.join(tmp, name + ".wav")
        raw_to_wav(os.path.join(DATA, raw), wavs[name])
    if "commands" in sets:
        for name, (_, ref) in commands.items():
            out.append(("commands", name, wavs[name], ref, 1))
    if "pairs" in sets:
        silence = os.path.join(tmp, "silence.wav")
        sox(["-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "2.5"])
        for a, b, ref in [
            (os.path.join(DATA, "cards", "001.wav"), os.path.join(DATA, "cards", "003.wav"),
             cards["001"] + " " + cards["003"]),
            (wavs["goforward"], wavs["something"],
             "go forward ten meters go somewhere and do something"),
            (os.path.join(DATA, "cards", "004.wav"), os.path.join(DATA, "cards", "002.wav"),
             cards["004"] + " " + cards["002"]),
        ]:
            name = os.path.basename(a)[:-4] + "+" + os.path.basename(b)[:-4]
            path = os.path.join(tmp, "pair-" + name + ".wav")
            sox([a, silence, b, path])
            out.append(("pairs", name, path, ref, 2))
    return out


def continuous(wav):
    text = subprocess.run(["pocketsphinx_continuous", "-infile", wav, "-logfn", "/dev/null"],
                          capture_output=True, text=True).stdout
    return " ".join(text.split())


def file_test(binary, wav):
    """The "satz" texts of one run of the file test."""
    run = subprocess.run([binary, "--datei", wav, "en-US"], stdin=subprocess.PIPE,
                         capture_output=True, text=True, timeout=180,
                         env=dict(os.environ, PULSE_SERVER="unix:/nonexistent"))
    saetze = []
    for line in run.stdout.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("t") == "satz":
            saetze.append(event.get("text", ""))
    return saetze


def edits(ref, saetze):
    return align(words(ref), [w for s in saetze for w in words(s)])[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "brevalo-sprache"))
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--sets", default="librivox,cards,commands,pairs")
    parser.add_argument("--rates", default="16000,44100")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    sets = args.sets.split(",")
    rates = [int(r) for r in args.rates.split(",")]

    with tempfile.TemporaryDirectory(prefix="brevalo-sets-") as tmp:
        files = recordings(tmp, sets)
        totals = {}  # (set, who) -> [edits, words, extra, sentences, runs]
        for group, name, wav, ref, spoken in files:
            anchor_text = continuous(wav)
            t = totals.setdefault((group, "continuous"), [0, 0, 0, 0, 0])
            if ref is not None:
                t[0] += align(words(ref), words(anchor_text))[0]
                t[1] += len(words(ref))
            t[4] += 1
            for rate in rates:
                path = wav
                if rate != 16000:
                    path = os.path.join(tmp, "%s-%s-%d.wav" % (group, name, rate))
                    sox([wav, "-r", str(rate), "-c", "2", path])
                    # The tool on the same audio, taken back to 16 kHz mono.
                    back = path[:-4] + "-back.wav"
                    sox([path, "-r", "16000", "-c", "1", back])
                    t = totals.setdefault((group, "continuous %d" % rate), [0, 0, 0, 0, 0])
                    if ref is not None:
                        t[0] += align(words(ref), words(continuous(back)))[0]
                        t[1] += len(words(ref))
                    t[4] += 1
                for _ in range(args.runs):
                    saetze = file_test(args.binary, path)
                    extra = max(0, len(saetze) - spoken)
                    t = totals.setdefault((group, "datei %d" % rate), [0, 0, 0, 0, 0])
                    if ref is not None:
                        t[0] += edits(ref, saetze)
                        t[1] += len(words(ref))
                    t[2] += extra
                    t[3] += len(saetze)
                    t[4] += 1
                    if args.verbose or extra:
                        print("%-8s %-14s %5d  extra %d  %s" %
                              (group, name, rate, extra, " | ".join(saetze)),
                              file=sys.stderr, flush=True)

        print("| set | decoder | WER | extra \"satz\" | \"satz\" | runs |")
        print("|---|---|---|---|---|---|")
        for (group, who), (wrong, n, extra, count, runs) in totals.items():
            wer = "%.3f" % (wrong / n) if n else "-"
            if who == "continuous":
                print("| %s | pocketsphinx_continuous | %s | - | - | %d |" % (group, wer, runs))
            elif who.startswith("continuous"):
                print("| %s | pocketsphinx_continuous, %s Hz file back at 16 kHz | %s | - | - | %d |"
                      % (group, who.split()[1], wer, runs))
            else:
                print("| %s | --datei %s | %s | %d | %d | %d |" %
                      (group, who.split()[1], wer, extra, count, runs))


if __name__ == "__main__":
    main()
