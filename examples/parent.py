#!/usr/bin/env python3
"""A minimal assistant that uses brevalo-sprache as its ears and voice.

It starts the program as a child process, reads its events line by line and
answers every sentence it hears by speaking it back. Run it as

    examples/parent.py                   # listen to the microphone (de-DE)
    examples/parent.py en-US             # another locale
    examples/parent.py --datei FILE en-US    # a recording instead

Only the standard library is used. The program's own voice never comes back
as a "satz": the program removes it from the microphone signal itself.
"""

import json
import subprocess
import sys

PROGRAM = "brevalo-sprache"


class Sprache:
    """The child process: commands in, events out."""

    def __init__(self, args, program=PROGRAM):
        self.proc = subprocess.Popen([program] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(self, command, payload=None):
        """One command line; `payload` is sent as JSON after the command."""
        line = command if payload is None else command + " " + json.dumps(payload)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def say(self, text, voice=None):
        payload = {"text": text}
        if voice:
            payload["stimme"] = voice  # an "id" from the "stimmen" event
        self.send("sag", payload)

    def events(self):
        """Every event until the program ends."""
        for line in self.proc.stdout:
            yield json.loads(line)

    def close(self):
        """Ends the program and returns its exit status."""
        try:
            self.send("stopp")
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass  # it has ended already
        return self.proc.wait()


def main(argv):
    program = PROGRAM
    if len(argv) >= 2 and argv[0] == "--program":
        program, argv = argv[1], argv[2:]
    sprache = Sprache(argv, program)
    status = None
    for event in sprache.events():
        kind = event["t"]
        if kind == "bereit":
            print("ready (voice: %s, echo cancellation: %s)"
                  % (event.get("stimme") or "-", event.get("echo", "-")))
        elif kind == "teil":
            print("  ... " + event["text"])
        elif kind == "satz":
            print("heard: %s (%.1f dB)" % (event["text"], event["pegel"]))
            if "--datei" not in argv:
                sprache.say("Du hast gesagt: " + event["text"])
        elif kind == "unterbrochen":
            print("interrupted by: " + event["text"])
        elif kind == "fehler":
            print("error: " + event["text"], file=sys.stderr)
        elif kind == "ende":
            print("end of file")
            break
    status = sprache.close()
    if status != 0:
        print("brevalo-sprache ended with status %d" % status, file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
