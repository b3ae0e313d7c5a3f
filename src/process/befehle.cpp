/*
 * Carries commands from a descriptor to the listener. A detached thread collects bytes into lines
 * and posts each one to the main loop, where it is parsed and passed by std::visit to the matching
 * overload of Ausfuehrer. The reader itself never changes the listener, so that state needs no
 * lock here. It holds references to the listener and the loop, so both must outlive the thread.
 */
#include "process/befehle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "listener/hoerer.h"
#include "platform/main_loop.h"
#include "platform/unicode.h"
#include "process/aus.h"
#include "process/exit.h"
#include "process/settings.h"
#include "recognition/woerter.h"
#include "speech/stimmen.h"

namespace brevalo {

namespace {

// Linux has neither a microphone-mode panel nor a mode query.
void mikmodusMelden() { aus({{"t", "mikmodus"}, {"text", "standard"}}); }

// Needs an overload for every alternative of Befehl; std::visit does not compile when one is
// missing.
struct Ausfuehrer {
  Hoerer& h;
  void operator()(const befehl::Pause&) {
    h.pausiert = true;
    h.gesendet = static_cast<int64_t>(h.alle.size());
  }
  void operator()(const befehl::Weiter&) {
    h.pausiert = false;
    // Answers keep updating `alle` during a pause, so the mark is moved to its end again on
    // resuming.
    h.gesendet = static_cast<int64_t>(h.alle.size());
  }
  void operator()(const befehl::Woerter& b) {
    // Replaces the previous list instead of adding to it: "woerter a|b" leaves Alo, a, b.
    std::vector<std::string> woerter{"Alo"};
    woerter.insert(woerter.end(), b.woerter.begin(), b.woerter.end());
    settings().woerter = std::move(woerter);
    // A request receives its hint words when it is made, so new words need a new request. While
    // words are still open the running one is kept, and the list takes effect with the next.
    if (h.offen().empty()) h.neueAnfrage(false);
  }
  void operator()(const befehl::Stille& b) { h.stilleSek = b.sekunden; }
  void operator()(const befehl::Sag& b) { h.sag(b.text, b.stimme, b.tempo); }
  void operator()(const befehl::Still&) {
    h.stillSein();
    aus({{"t", "gesagt"}});
  }
  void operator()(const befehl::Stimmen&) { aus(stimmenEreignis(stimmenListe(*h.synth))); }
  void operator()(const befehl::Mikmodus&) { mikmodusMelden(); }
  void operator()(const befehl::Mikstatus&) { mikmodusMelden(); }
  void operator()(const befehl::Stopp&) { exitProcess(0); }
  void operator()(const befehl::Nichts&) {}
};

}  // namespace

void ausfuehren(const Befehl& befehl, Hoerer& hoerer) { std::visit(Ausfuehrer{hoerer}, befehl); }

void startBefehlsleser(int fd, Hoerer& hoerer, MainLoop& loop) {
  std::thread([fd, &hoerer, &loop] {
    std::string pending;
    char buffer[65536];
    auto weitergeben = [&](std::string_view roh) {
      if (!roh.empty() && roh.back() == '\r') roh.remove_suffix(1);
      // befehlsZeile returns a string of its own, which the posted task keeps; `roh` points into
      // `pending`, which changes before the task may run.
      loop.post([&hoerer, zeile = befehlsZeile(roh)] { ausfuehren(parseBefehl(zeile), hoerer); });
    };
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      // A read can end in the middle of a line. "pause\nsti" passes on "pause" and leaves "sti" in
      // `pending` for the next read to complete.
      for (size_t eol; (eol = pending.find('\n', start)) != std::string::npos; start = eol + 1)
        weitergeben(std::string_view(pending).substr(start, eol - start));
      pending.erase(0, start);
    }
    // A last line without a line feed still counts.
    if (!pending.empty()) weitergeben(pending);
    // In the test modes the end of input ends only this thread, not the process.
    if (settings().testSag || settings().testDatei) return;
    // Lines already read are carried out before the exit.
    loop.post([] { exitProcess(0); });
  }).detach();
}

}  // namespace brevalo
