/*
 * Feeds a recording through the same recognition path as live sound, at the pace it would be
 * spoken. A detached thread reads and waits, while all work on the listener's state is handed to
 * the loop, where takt also runs.
 */
#include <chrono>
#include <cmath>
#include <thread>

#include "listener/hoerer.h"
#include "platform/audio_file.h"
#include "process/aus.h"
#include "process/exit.h"

namespace brevalo {

namespace {
constexpr uint32_t kChunkFrames = 4096;
constexpr double kNachlaufSek = 4.0;

void schlafen(double seconds) {
  // A sample rate of zero would make the duration infinite, which is skipped here.
  if (seconds > 0.0 && std::isfinite(seconds))
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
}  // namespace

void Hoerer::dateiTest(const std::string& path) {
  std::shared_ptr<AudioFile> datei = openAudioFile(path);
  if (!datei) {
    ausUndEnde({{"t", "fehler"}, {"text", "Datei"}}, 4);
  }
  offline = erkenner->supportsOnDeviceRecognition();
  hoertZu = true;
  neueAnfrage(false);
  aus({{"t", "bereit"}, {"offline", offline}});
  loop_.repeatEvery(0.2, [this] { takt(); });

  std::thread([this, datei] {
    const AudioFormat format = datei->processingFormat();
    for (;;) {
      PcmPtr chunk = PcmBuffer::make(format, kChunkFrames);
      if (!chunk) break;
      if (!datei->read(*chunk)) break;
      if (chunk->frameLength() == 0) break;
      // Waiting for the loop keeps the chunks in order and the captured reference to format valid.
      loop_.runAndWait([this, chunk, &format] {
        if (ringMax == kRingMaxStart) ringMax = ringMaxFor(format.sampleRate);
        einspeisen(chunk);
      });
      // 4096 frames at 16000 Hz wait 0.256 s.
      schlafen(chunk->frameLength() / format.sampleRate);
    }
    schlafen(kNachlaufSek);
    loop_.post([this] {
      // Forces out the words still open, without waiting for the usual silence, before "ende" is
      // reported.
      satzPruefen(true);
      aus({{"t", "ende"}});
      exitProcess(0);
    });
  }).detach();
}

}  // namespace brevalo
