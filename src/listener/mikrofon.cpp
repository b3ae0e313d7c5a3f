#include "listener/hoerer.h"
#include "process/aus.h"
#include "process/exit.h"
#include "process/settings.h"
#include "speech/stimmen.h"

namespace brevalo {

namespace {
constexpr uint32_t kTapFrames = 1024;
constexpr double kTaktSek = 0.2;
constexpr double kWiederverbindenSek = 2.0;
}  // namespace

void Hoerer::installTap(const AudioFormat& format) {
  engine->installTap(kTapFrames, format, [this](const PcmPtr& buffer) {
    PcmPtr copy = kopie(buffer);
    loop_.post([this, copy] { einspeisen(copy); });
  });
}

void Hoerer::watchServer() {
  engine->setFailureHandler(
      [this](const std::string& grund) { loop_.post([this, grund] { serverVerloren(grund); }); });
}

void Hoerer::serverVerloren(const std::string& grund) {
  if (serverWeg_) return;
  serverWeg_ = true;
  // The speech test has failed: its sentence will not be heard.
  if (settings().testSag) ausUndEnde({{"t", "fehler"}, {"text", "Ausgabe geht nicht"}}, 5);
  // Not the fatal microphone failure: listening comes back with the server.
  if (hoertZu) aus({{"t", "fehler"}, {"text", "Verbindung zum Audiodienst verloren: " + grund}});
  // Playback is gone with the server: its end would never be reported.
  if (spricht) {
    stillSein();
    aus({{"t", "gesagt"}});
  }
  spielerFormat.reset();
  loop_.postAfter(kWiederverbindenSek, [this] { wiederverbinden(); });
}

void Hoerer::wiederverbinden() {
  if (engine->start()) {
    loop_.postAfter(kWiederverbindenSek, [this] { wiederverbinden(); });
    return;
  }
  serverWeg_ = false;
  if (hoertZu) neueAnfrage(false);
}

void Hoerer::mikrofon() {
  watchServer();
  echoFrei = engine->setVoiceProcessingEnabled(true);
  const AudioFormat format = engine->inputFormat();
  ringMax = ringMaxFor(format.sampleRate);
  installTap(format);
  engine->prepare();
  if (engine->start()) {
    if (echoFrei) {
      engine->setVoiceProcessingEnabled(false);
      echoFrei = false;
    }
    if (auto error = engine->start()) {
      ausUndEnde({{"t", "fehler"}, {"text", "Mikrofon geht nicht: " + *error}}, 3);
    }
  }
  hoertZu = true;
  pegelSeit = now();
  offline = erkenner->supportsOnDeviceRecognition();
  neueAnfrage(false);
  auto stimme = besteStimme(*synth, std::nullopt);
  aus({{"t", "bereit"},
       {"offline", offline},
       {"echo", echoFrei},
       {"stimme", stimme ? stimme->name : std::string()},
       {"qualitaet", stimme ? stimme->quality : 0}});
  loop_.repeatEvery(kTaktSek, [this] { takt(); });
}

void Hoerer::echoPruefen() {
  if (!echoFrei || pegelSeit == distantFuture()) return;
  // Zeros from a muted or silent source say nothing of voice processing: the
  // watch starts when the raw microphone first has sound, and voice
  // processing is taken for broken only if its output stays all zeros for
  // the whole watch after that.
  if (pegelMax.load() == 0.0f && !engine->inputHadSound()) {
    pegelSeit = now();
    return;
  }
  const double vergangen = now() - pegelSeit;
  if (!(vergangen > 5.0)) return;
  if (pegelMax.load() == 0.0f) {
    engine->stop();
    engine->removeTap();
    engine->setVoiceProcessingEnabled(false);
    echoFrei = false;
    const AudioFormat format = engine->inputFormat();
    ringMax = ringMaxFor(format.sampleRate);
    installTap(format);
    engine->prepare();
    if (auto error = engine->start())
      aus({{"t", "fehler"}, {"text", "Mikrofon geht nicht: " + *error}});
    spielerFormat.reset();
    neueAnfrage(false);
    aus({{"t", "echo"}, {"an", false}});
  }
  pegelSeit = distantFuture();
}

}  // namespace brevalo
