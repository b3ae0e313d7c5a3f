// What changing the hint words costs the English recogniser: the time from
// a request's task to its final answer, for 0.2 s of quiet audio, when the
// hints are the previous request's (unchanged), when they change (known
// words and made-up ones new to the recogniser each time, lists seen before,
// a word of the model's vocabulary more), and when they are withdrawn. Medians over the rounds, in
// seconds, with the resident memory at the end. Then the time to decode a librivox recording with
// and without hints, the search for them already built.
//
//   hint_cost [ROUNDS]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "platform/process_memory.h"
#include "platform/recognizer.h"

namespace {

using namespace brevalo;
using Clock = std::chrono::steady_clock;

PcmPtr quiet() {
  const AudioFormat format{16000.0, 1, SampleFormat::Float32};
  auto buffer = PcmBuffer::make(format, 3200);
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 0.0005f);
  for (uint32_t i = 0; i < 3200; ++i) buffer->floatChannel(0)[i] = noise(random);
  buffer->setFrameLength(3200);
  return buffer;
}

std::vector<PcmPtr> recording(const std::string& path) {
  std::vector<PcmPtr> buffers;
  auto file = openAudioFile(path);
  if (!file) return buffers;
  for (;;) {
    auto buffer = PcmBuffer::make(file->processingFormat(), 4096);
    if (!buffer || !file->read(*buffer) || buffer->frameLength() == 0) break;
    buffers.push_back(buffer);
  }
  return buffers;
}

// Seconds from the task to the final answer.
double request(Recognizer& recognizer, const std::vector<std::string>& hints,
               const std::vector<PcmPtr>& audio = {quiet()}) {
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  auto req = recognizer.makeRequest();
  req->contextualStrings = hints;
  const auto start = Clock::now();
  auto task = recognizer.recognitionTask(
      req, [&](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
        if ((result && result->isFinal) || error) {
          std::lock_guard lock(mutex);
          ended = true;
          done.notify_all();
        }
      });
  for (const auto& buffer : audio) req->appendAudioPCMBuffer(buffer);
  req->endAudio();
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return ended; });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  shareOneHeap();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  auto recognizer = makeRecognizer("en-US");
  if (!recognizer) {
    std::fprintf(stderr, "hint_cost: no English model\n");
    return 2;
  }
  const std::vector<std::string> base = {"Alo", "Brevalo"};
  const char* known[] = {"Dashwood", "Marianne", "Norland", "Elinor",   "Willoughby", "Barton",
                         "Ferrars",  "Brandon",  "Palmer",  "Jennings", "Steele",     "Delaford"};
  const char* syllables[] = {"ka", "lo", "mi", "zu", "ren", "tas", "vo", "bri", "nel", "quo"};

  std::printf("first request (builds the search): %.3f s\n", request(*recognizer, base));
  const char* common[] = {"kitchen", "window", "music",  "garden", "letter", "station",
                          "river",   "doctor", "market", "winter", "yellow", "office"};
  std::vector<double> same, fresh, familiar, seen, none;
  for (int i = 0; i < rounds; ++i) {
    same.push_back(request(*recognizer, base));
    // A known word and a made-up one, both new to this recogniser.
    std::vector<std::string> changed = base;
    changed.push_back(known[i % 12]);
    changed.push_back(std::string(syllables[i % 10]) + syllables[(i * 3 + 1) % 10] +
                      syllables[(i * 7 + 2) % 10]);
    fresh.push_back(request(*recognizer, changed));
    same.push_back(request(*recognizer, changed));
    // Back to a list given before.
    seen.push_back(request(*recognizer, base));
    // A word of the model's vocabulary more, the made-up ones the same.
    std::vector<std::string> plus = base;
    plus.push_back(common[i % 12]);
    familiar.push_back(request(*recognizer, plus));
    request(*recognizer, base);
    none.push_back(request(*recognizer, {}));
    same.push_back(request(*recognizer, {}));
    request(*recognizer, base);
  }
  std::printf("unchanged hints: %.4f s\n", median(same));
  std::printf("changed, new words: %.4f s\n", median(fresh));
  std::printf("changed, list seen before: %.4f s\n", median(seen));
  std::printf("changed, a word of the model more: %.4f s\n", median(familiar));
  std::printf("withdrawn (no hints): %.4f s\n", median(none));
  std::printf("resident memory: %ld MiB\n", residentKiB() / 1024);

  const auto clip = recording(
      "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav");
  if (clip.empty()) return 0;
  std::vector<double> plain, hinted;
  for (int i = 0; i < 3; ++i) {
    request(*recognizer, {});
    plain.push_back(request(*recognizer, {}, clip));
    request(*recognizer, base);
    hinted.push_back(request(*recognizer, base, clip));
  }
  std::printf("decoding librivox 0870 without hints: %.3f s, with: %.4f s\n", median(plain),
              median(hinted));
  return 0;
}
