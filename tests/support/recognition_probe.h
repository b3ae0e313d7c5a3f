#pragma once
// Feeding real recordings to a recogniser and collecting its answers.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/recognizer.h"

namespace brevalo::test {

// One of the librivox recordings of pocketsphinx-testdata with its reference
// transcript (16 kHz mono).
struct Clip {
  std::string id;  // "0870"
  std::string path;
  std::string reference;
  std::vector<float> samples;
};
// All five, in the order of the transcription file; empty when the test data
// is missing.
const std::vector<Clip>& librivoxClips();
const Clip& librivoxClip(const std::string& id);

struct Answer {
  std::optional<RecognitionResult> result;
  std::optional<RecognitionError> error;
  std::thread::id thread;
  std::chrono::steady_clock::time_point when;
};

// Records every answer of one task; thread-safe. Made with make_shared: the
// handler keeps it alive for late answers.
class Answers : public std::enable_shared_from_this<Answers> {
 public:
  RecognitionHandler handler();
  // Waits for a final result or an error; false on timeout.
  bool waitForEnd(std::chrono::seconds timeout = std::chrono::seconds(120));
  // Waits until at least n answers arrived; false on timeout.
  bool waitForCount(size_t n, std::chrono::seconds timeout = std::chrono::seconds(60));
  std::vector<Answer> all() const;
  size_t count() const;
  // Text of the final result; empty without one.
  std::string finalText() const;
  std::vector<std::string> partialTexts() const;
  bool hasError() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// Buffers of up to chunkFrames frames holding the samples (16 kHz) converted
// to the given rate, channel count and sample format; the first channel
// carries the samples, others a quiet tone.
std::vector<PcmPtr> makeBuffers(const std::vector<float>& samples16k, double rate,
                                uint32_t channels, SampleFormat format,
                                uint32_t chunkFrames = 4096);
// Low noise, like a quiet room, at 16 kHz.
std::vector<float> quietRoom(double seconds, unsigned seed = 1);

void appendAll(RecognitionRequest& request, const std::vector<PcmPtr>& buffers);

// Runs one request over the audio: buffers appended as fast as accepted,
// then endAudio; returns after the final answer (or timeout).
struct Run {
  std::shared_ptr<RecognitionRequest> request;
  std::shared_ptr<RecognitionTask> task;
  std::shared_ptr<Answers> answers;
};
Run recognise(Recognizer& recognizer, const std::vector<PcmPtr>& buffers,
              const std::vector<std::string>& hints = {});

// Word error rate summed over clips: total edits / total reference words.
struct WerTotal {
  double edits = 0;
  double words = 0;
  void add(const std::string& reference, const std::string& hypothesis);
  double rate() const { return words > 0 ? edits / words : 0.0; }
};

}  // namespace brevalo::test
