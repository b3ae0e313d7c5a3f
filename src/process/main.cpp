// Entry point: a child process of an assistant, commands on standard input,
// one JSON event per line on standard output.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "listener/hoerer.h"
#include "platform/main_loop.h"
#include "platform/process_memory.h"
#include "process/aus.h"
#include "process/befehle.h"
#include "process/denken.h"
#include "process/exit.h"
#include "process/settings.h"
#include "speech/stimmen.h"

using namespace brevalo;

int main(int argc, char** argv) {
  shareOneHeap();  // before any thread starts
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A closed output pipe is noticed by the event writer, which ends the
  // process; no library's write may kill it from another thread meanwhile.
  std::signal(SIGPIPE, SIG_IGN);
#ifndef __SANITIZE_ADDRESS__
  // Some libraries print on their own (speexdsp when its filter diverges);
  // the parent reads events only and standard error is nobody's channel.
  if (int devNull = open("/dev/null", O_WRONLY); devNull >= 0) {
    dup2(devNull, STDERR_FILENO);
    close(devNull);
  }
#endif

  Invocation run = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  settings() = run.settings;

  if (run.mode == RunMode::Thinking) denkenUndEnde();
  if (run.mode == RunMode::VoiceListing) {
    auto synth = makeSystemSynthesizer(run.voicePrefix);
    aus(stimmenEreignis(stimmenListeFuer(*synth, run.voicePrefix)));
    exitProcess(0);
  }

  auto loop = makeMainLoop();
  auto hoerer = Hoerer::init(settings().spracheCode, systemPlatform(*loop));
  if (!hoerer) {
    ausUndEnde({{"t", "fehler"},
                {"text", "Sprache " + settings().spracheCode + " wird nicht unterst\u00fctzt."}},
               1);
  }
  hoerer->start();
  startBefehlsleser(STDIN_FILENO, *hoerer, *loop);
  loop->run();
}
