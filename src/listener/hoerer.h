#pragma once
// The listener: all live state of speech input and output. One instance per
// process, created by the entry point and never torn down. Every field is
// touched on the main thread only, except `monoFormat` (capture thread) and
// `pegelMax` (written on the capture thread, read on the main thread).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_engine.h"
#include "platform/main_loop.h"
#include "platform/pcm.h"
#include "platform/recognizer.h"
#include "platform/synthesizer.h"

namespace brevalo {

// What the listener is built from; tests hand in fakes.
struct Platform {
  std::function<std::unique_ptr<AudioEngine>()> makeEngine;
  std::function<std::unique_ptr<Synthesizer>()> makeSynthesizer;
  std::function<std::unique_ptr<Recognizer>(const std::string& localeCode)> makeRecognizer;
  Clock* clock = nullptr;
  MainLoop* loop = nullptr;
};

// The real Linux services with the system clock and the given main loop.
Platform systemPlatform(MainLoop& loop);

class Hoerer {
 public:
  static constexpr uint32_t kRingMaxStart = 38400;

  // Nothing when no recogniser exists for the locale code, except for the
  // speech test, which then runs without one (`erkenner` null).
  static std::unique_ptr<Hoerer> init(const std::string& code, const Platform& platform);

  Hoerer(const Hoerer&) = delete;
  Hoerer& operator=(const Hoerer&) = delete;

  // Start-up: the speech test at once, else (speech recognition needs no
  // permission here) the file test or the microphone, from the main queue.
  void start();

  // Microphone pipeline, first request, "bereit", the 0.2 s clock.
  void mikrofon();

  // Capture side: own copy of a captured buffer (capture thread), feeding
  // (main thread), level of a buffer.
  PcmPtr kopie(const PcmPtr& buffer);
  void einspeisen(const PcmPtr& buffer);
  static float rmsVon(const PcmBuffer& buffer);

  // Rebuilds the input without echo cancellation once if it only gave zeros.
  void echoPruefen();

  // The sound server went away: report it once, end speech, and reconnect
  // every few seconds until it is back, then listen with a fresh request.
  void serverVerloren(const std::string& grund);

  // Recognition requests and their answers.
  void neueAnfrage(bool nachSatz = false);
  void antwort(int64_t nummer, std::optional<RecognitionResult> result,
               std::optional<RecognitionError> error);

  // The 0.2 s tick and the sentence check.
  void takt();
  void satzPruefen(bool sofort);
  double satzPegel() const;
  std::vector<std::string> offen() const;

  // Speech output.
  void sag(const std::string& text, const std::optional<std::string>& stimme,
           const std::optional<float>& tempo);
  void stillSein();
  void fertig(int64_t generation);

  // Test modes.
  void dateiTest(const std::string& path);
  void sagTest(const std::string& text);

  // Fields, in declaration order.
  std::unique_ptr<AudioEngine> engine;
  AudioEngine* spieler = nullptr;  // the engine's player node
  std::unique_ptr<Synthesizer> synth;
  std::unique_ptr<Recognizer> erkenner;
  std::shared_ptr<RecognitionRequest> anfrage;
  std::shared_ptr<RecognitionTask> aufgabe;
  int64_t runde = 0;
  std::vector<std::string> alle;
  int64_t gesendet = 0;
  TimePoint geaendert = 0;
  TimePoint gestartet = 0;
  bool pausiert = false;
  bool offline = false;
  double stilleSek = 1.3;
  bool hoertZu = false;
  bool spricht = false;
  TimePoint sprichtBis = distantPast();
  std::set<std::string> gesprochen;
  // The words of utterances a "sag" cut short, while their echo window lasts:
  // their echo may still be heard over the new utterance.
  std::set<std::string> gesprochenZuvor;
  TimePoint zuvorBis = distantPast();
  std::optional<AudioFormat> spielerFormat;
  int64_t sprechRunde = 0;
  bool echoFrei = false;
  std::deque<PcmPtr> ring;
  uint32_t ringFrames = 0;
  uint32_t ringMax = kRingMaxStart;
  std::vector<std::string> letzterSatz;
  bool ersterSatzDerRunde = true;
  std::optional<AudioFormat> monoFormat;
  std::atomic<float> pegelMax{0.0f};
  TimePoint pegelSeit = 0;
  std::vector<std::pair<TimePoint, float>> pegelListe;
  int64_t fehlerInFolge = 0;
  std::optional<TimePoint> satzStart;

 private:
  Hoerer(const Platform& platform);

  TimePoint now() const { return clock_.now(); }
  void installTap(const AudioFormat& format);
  void watchServer();
  void wiederverbinden();
  bool serverWeg_ = false;
  static uint32_t ringMaxFor(double sampleRate);

  // Per utterance: buffers scheduled so far, and whether output could start.
  struct Aeusserung {
    int64_t puffer = 0;
    bool ohneAusgabe = false;
  };
  void pufferAngekommen(const PcmPtr& buffer, int64_t generation,
                        const std::shared_ptr<Aeusserung>& aeusserung);

  Clock& clock_;
  MainLoop& loop_;
};

}  // namespace brevalo
