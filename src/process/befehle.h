#pragma once
// The command channel: one command per line on standard input, read on a
// background thread and carried out on the main thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brevalo {

class Hoerer;
class MainLoop;

namespace befehl {
struct Pause {};
struct Weiter {};
struct Woerter {
  std::vector<std::string> woerter;
};
struct Stille {
  double sekunden;
};
struct Sag {
  std::string text;
  std::optional<std::string> stimme;
  std::optional<float> tempo;
};
struct Still {};
struct Stimmen {};
struct Mikmodus {};
struct Mikstatus {};
struct Stopp {};
struct Nichts {};  // unknown or unusable line
}  // namespace befehl

using Befehl = std::variant<befehl::Pause, befehl::Weiter, befehl::Woerter, befehl::Stille,
                            befehl::Sag, befehl::Still, befehl::Stimmen, befehl::Mikmodus,
                            befehl::Mikstatus, befehl::Stopp, befehl::Nichts>;

// Pure: the command of one line that is already decoded and trimmed.
Befehl parseBefehl(std::string_view zeile);

// A raw line from standard input as the dispatcher sees it: UTF-8 with
// invalid bytes replaced, blanks and tabs trimmed.
std::string befehlsZeile(std::string_view rohZeile);

// Carries out one command on the main thread.
void ausfuehren(const Befehl& befehl, Hoerer& hoerer);

// Starts the reader thread on the descriptor. Each line is posted to the main
// loop; at the end of input the process ends in listening mode.
void startBefehlsleser(int fd, Hoerer& hoerer, MainLoop& loop);

}  // namespace brevalo
