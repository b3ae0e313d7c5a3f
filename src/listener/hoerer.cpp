/*
 * Assembles a listener from the platform's parts and starts it in one of three modes: speech test,
 * file test or microphone. init() must have returned an object before start() can choose the mode
 * from the settings.
 */
#include "listener/hoerer.h"

#include <cmath>
#include <limits>

#include "process/aus.h"
#include "process/settings.h"

namespace brevalo {

Hoerer::Hoerer(const Platform& platform) : clock_(*platform.clock), loop_(*platform.loop) {}

std::unique_ptr<Hoerer> Hoerer::init(const std::string& code, const Platform& platform) {
  std::unique_ptr<Hoerer> hoerer(new Hoerer(platform));
  hoerer->engine = platform.makeEngine();
  // Refers to the engine that the object holds, so it is valid only as long as that engine.
  hoerer->spieler = hoerer->engine.get();
  hoerer->synth = platform.makeSynthesizer();
  const TimePoint t = hoerer->now();
  hoerer->geaendert = t;
  hoerer->gestartet = t;
  hoerer->pegelSeit = t;
  hoerer->erkenner = platform.makeRecognizer(code);
  // The speech test recognises nothing: a missing model must not stop it.
  if (!hoerer->erkenner && !settings().testSag) return nullptr;
  return hoerer;
}

void Hoerer::start() {
  if (settings().testSag) {
    sagTest(*settings().testSag);
    return;
  }
  // Linux has no permission for speech recognition: it counts as granted.
  loop_.post([this] {
    // The task captures a bare this, so the object must still exist when the loop runs it.
    if (settings().testDatei)
      dateiTest(*settings().testDatei);
    else
      mikrofon();
  });
}

uint32_t Hoerer::ringMaxFor(double sampleRate) {
  // Room for 0.6 s of audio: 16000 Hz gives 9600 frames. A rate whose result would not fit
  // uint32_t, NaN included, falls back to kRingMaxStart before the cast.
  const double frames = std::trunc(sampleRate * 0.6);
  if (!std::isfinite(frames) || frames < 0.0 ||
      frames > static_cast<double>(std::numeric_limits<uint32_t>::max()))
    return kRingMaxStart;
  return static_cast<uint32_t>(frames);
}

}  // namespace brevalo
