/*
 * Cuts speech recordings into PCM buffers, runs a recogniser over them and gathers its answers, so
 * a test can hold the text against a reference. recognise() ties this together: it makes the
 * Answers, starts a task whose handler writes into them, then appends the buffers, ends the audio
 * and blocks. The handler, the waits and the queries share one list under one mutex, whichever
 * thread delivers the answers.
 */
#include "support/recognition_probe.h"

#include <cmath>
#include <fstream>
#include <random>
#include <regex>

#include "support/wav.h"
#include "support/wer.h"

namespace brevalo::test {

const std::vector<Clip>& librivoxClips() {
  // Loaded on the first call and kept for the whole process, so references to the clips stay
  // valid. An empty list from a missing folder is kept just the same.
  static const std::vector<Clip> clips = [] {
    std::vector<Clip> out;
    const std::string folder = std::string(BREVALO_TESTDATA_DIR) + "/librivox/";
    std::ifstream in(folder + "transcription");
    // A line "<s> some words </s> (sense_and_sensibility_01_austen_64kb-0870)" gives "some words"
    // as m[1] and "0870" as m[2].
    const std::regex line(R"(<s> (.*) </s> \(sense_and_sensibility_01_austen_64kb-(\d+)\))");
    std::smatch m;
    for (std::string text; std::getline(in, text);) {
      if (!std::regex_search(text, m, line)) continue;
      Clip clip;
      clip.id = m[2];
      clip.reference = m[1];
      clip.path = folder + "sense_and_sensibility_01_austen_64kb-" + clip.id + ".wav";
      auto wav = readWav(clip.path);
      // makeBuffers() takes its input to be at 16 kHz, so a clip at another rate is dropped rather
      // than played at the wrong speed.
      if (!wav || wav->sampleRate != 16000) continue;
      clip.samples = wav->mono();
      out.push_back(std::move(clip));
    }
    return out;
  }();
  return clips;
}

const Clip& librivoxClip(const std::string& id) {
  // An unknown id gives this shared empty clip, with no id and no samples, so the returned
  // reference is valid either way.
  static const Clip none;
  for (const auto& clip : librivoxClips())
    if (clip.id == id) return clip;
  return none;
}

RecognitionHandler Answers::handler() {
  return [self = shared_from_this()](std::optional<RecognitionResult> result,
                                     std::optional<RecognitionError> error) {
    std::lock_guard lock(self->mutex_);
    // The thread id and the time are taken inside the callback, so they tell which thread
    // delivered the answer and when it was stored.
    self->answers_.push_back({std::move(result), std::move(error), std::this_thread::get_id(),
                              std::chrono::steady_clock::now()});
    self->changed_.notify_all();
  };
}

bool Answers::waitForEnd(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first sleep, so an end that came before this call is not
  // missed. The scan covers the whole list, since further answers may follow the final one.
  return changed_.wait_for(lock, timeout, [this] {
    for (const auto& a : answers_)
      if (a.error || (a.result && a.result->isFinal)) return true;
    return false;
  });
}

bool Answers::waitForCount(size_t n, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  // Partial results and errors count as well as final ones.
  return changed_.wait_for(lock, timeout, [&] { return answers_.size() >= n; });
}

std::vector<Answer> Answers::all() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can walk it while further answers arrive.
  return answers_;
}

size_t Answers::count() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

std::string Answers::finalText() const {
  std::lock_guard lock(mutex_);
  for (const auto& a : answers_)
    if (a.result && a.result->isFinal) return a.result->formattedString;
  return {};
}

std::vector<std::string> Answers::partialTexts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& a : answers_)
    if (a.result && !a.result->isFinal) out.push_back(a.result->formattedString);
  return out;
}

bool Answers::hasError() const {
  std::lock_guard lock(mutex_);
  for (const auto& a : answers_)
    if (a.error) return true;
  return false;
}

std::vector<PcmPtr> makeBuffers(const std::vector<float>& samples16k, double rate,
                                uint32_t channels, SampleFormat format, uint32_t chunkFrames) {
  const std::vector<float> first =
      rate == 16000.0 ? samples16k : resampleLinear(samples16k, 16000.0, rate);
  const AudioFormat audioFormat{rate, channels, format};
  std::vector<PcmPtr> buffers;
  // 10000 samples in chunks of 4096 give buffers of 4096, 4096 and 1808 frames. chunkFrames must
  // be above 0, or start never advances.
  for (size_t start = 0; start < first.size(); start += chunkFrames) {
    const auto frames = static_cast<uint32_t>(std::min<size_t>(chunkFrames, first.size() - start));
    auto buffer = PcmBuffer::make(audioFormat, chunkFrames);
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t i = 0; i < frames; ++i) {
        // Time runs from the start of the whole signal, not of the buffer, so the tone crosses
        // buffer borders without a jump in phase.
        const double t = double(start + i) / rate;
        const float value =
            c == 0 ? first[start + i] : 0.05f * float(std::sin(2 * M_PI * 440.0 * t));
        // For 16 bits, 0.5 becomes 16384, while 1.0 would become 32768, one past the range, and is
        // held at 32767.
        if (format == SampleFormat::Float32)
          buffer->floatChannel(c)[i] = value;
        else
          buffer->int16Channel(c)[i] =
              int16_t(std::clamp(std::lround(value * 32768.0f), -32768L, 32767L));
      }
    }
    buffer->setFrameLength(frames);
    buffers.push_back(buffer);
  }
  return buffers;
}

std::vector<float> quietRoom(double seconds, unsigned seed) {
  std::mt19937 random(seed);
  // A deviation of 0.0005 lies about 66 dB below full scale; the same seed repeats the same noise.
  std::normal_distribution<float> noise(0.0f, 0.0005f);
  std::vector<float> out(size_t(seconds * 16000.0));
  for (auto& s : out) s = noise(random);
  return out;
}

void appendAll(RecognitionRequest& request, const std::vector<PcmPtr>& buffers) {
  for (const auto& buffer : buffers) request.appendAudioPCMBuffer(buffer);
}

Run recognise(Recognizer& recognizer, const std::vector<PcmPtr>& buffers,
              const std::vector<std::string>& hints) {
  Run run;
  run.answers = std::make_shared<Answers>();
  run.request = recognizer.makeRequest();
  run.request->contextualStrings = hints;
  run.request->taskHint = 1;
  run.task = recognizer.recognitionTask(run.request, run.answers->handler());
  appendAll(*run.request, buffers);
  run.request->endAudio();
  // The wait's outcome is not passed on: after a timeout the Run comes back without a final
  // result, and finalText() is empty.
  run.answers->waitForEnd();
  return run;
}

void WerTotal::add(const std::string& reference, const std::string& hypothesis) {
  const double n = double(lowerWords(reference).size());
  // Multiplying by the word count turns the rate back into edits, so long clips weigh more: 0.5
  // over 4 words and 0.1 over 20 make 4 edits in 24 words, about 0.17, not the mean 0.3.
  edits += wordErrorRate(reference, hypothesis) * n;
  words += n;
}

}  // namespace brevalo::test
