// Speech recognition on the device with PocketSphinx: decoding.
//
// Each recogniser loads its decoder once and runs it on its own
// worker thread; requests convert their audio to the model's rate on the
// caller's thread and queue it there. Only one request is decoded at a time.
// Inside a request the audio is cut into utterances where the decoder's voice
// activity detection hears speech end; a finished utterance is decoded to the
// end (second pass and best path), which is better than the running
// hypothesis, and every answer is the finished utterances' text followed by
// the running hypothesis of the current one.
//
// Hint words. Each hint is a phrase of one or more words. A word missing
// from the dictionary gets a pronunciation from espeak-ng, mapped onto the
// model's phones, and joins the dictionary. The phrases make a small language
// model of their own (the first word of each phrase likely, each next word
// likely after the one before), interpolated with the model's: hint words
// gain what the small model gives them, other words keep their scores. When
// the hints change, only the small model is replaced, in the set the search
// scores with; building the search anew takes about 0.15 s. It is built anew
// only for a word the model's vocabulary lacks and no earlier hint had: such
// words must be in the set's vocabulary when the search is built, or it
// never reaches them. Words of earlier hints stay there, at probability
// zero.
//
// Replayed audio. The listener gives each new request the last moment of
// audio again, the same buffers the previous request had, so that speech
// begun at the seam is not lost. Audio of utterances whose words the
// previous request had already answered (finished ones, and the running one
// once it has words) is left out: decoded once more, without the speech
// before it, the tail of the last word came back as a short word nobody said
// ("off", "this"). Audio the previous request had not decoded, or that gave
// no words yet, is replayed.

#include <malloc.h>
#include <pocketsphinx.h>
#include <speex/speex_resampler.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/ngram_model.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <locale>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/espeak_access.h"
#include "platform/recognizer.h"
#include "platform/sphinx_recognizer_internal.h"

namespace brevalo::sphinx {

namespace {

// Log10 probabilities in the hint model, before the language weight. Its
// scores are added to the model's, so a hint word is at least as likely as
// one with this probability in the model's own statistics: twenty times a
// word's share of a 134k-word dictionary. On the librivox recordings a rare
// name then wins against the common words it sounds like, and made-up hint
// words do not turn up where nobody said them.
constexpr double kHintLog10 = -3.8;
// A phrase's next word after the one before; alone it gets nothing.
constexpr double kPhraseLog10 = -0.5;
constexpr double kNeverLog10 = -99.0;
// Names of the set's two models. Both at full weight: scores add up, so a
// word only in the model keeps its own score.
constexpr const char* kBase = "base";
constexpr const char* kHints = "hints";
constexpr float32 kWeights[] = {1.0f, 1.0f};
// Samples handed to the decoder at once; fixed so that results do not depend
// on how the audio happened to arrive. Short (20 ms at 16 kHz) because audio
// that has arrived waits for its block to fill: after a replayed ring the
// blocks are out of step with the microphone's buffers, and the end of
// speech is seen that much later.
constexpr size_t kBlockSamples = 320;
// Live audio comes every 0.1 s or so; this long without any while speech is
// under way means it has stopped.
constexpr std::chrono::milliseconds kAudioStall{500};
// Decoding again for a user heard over the own voice: the audio before the
// echo gate stands in for the last second given (the listener is sure of a
// voice some 0.5-0.7 s after it began, and the audio it has lags by the
// gate's hold; a longer stretch brings more of the echo's residue before the
// voice), and the running utterance's audio is kept for it up to a length.
constexpr double kHeardOverSeconds = 1.0;
constexpr double kUtteranceKeptSeconds = 10.0;
// The decoder's voice detector takes in this much audio before speech.
constexpr double kPrespeechSeconds = 0.5;
// Name of the decoder's only search.
constexpr const char* kSearch = "default";

// Hints as phrases of words in their dictionary form.
using Phrases = std::vector<std::vector<std::string>>;

Phrases hintPhrases(const std::vector<std::string>& hints) {
  Phrases phrases;
  for (const auto& hint : hints) {
    std::vector<std::string> phrase;
    std::istringstream parts(hint);
    for (std::string part; parts >> part;)
      // A word like "<s>" would be taken for the model's sentence marks.
      if (std::string word = dictionaryForm(part); !word.empty() && word[0] != '<')
        phrase.push_back(std::move(word));
    if (!phrase.empty()) phrases.push_back(std::move(phrase));
  }
  return phrases;
}

// The phrases as a bigram model in ARPA text, with the words of earlier
// hints at probability zero.
std::string hintModelText(const Phrases& phrases, const std::set<std::string>& earlier) {
  std::map<std::string, double> unigrams = {{"<s>", kNeverLog10}, {"</s>", kNeverLog10}};
  for (const auto& word : earlier) unigrams.emplace(word, kNeverLog10);
  std::set<std::pair<std::string, std::string>> bigrams;
  for (const auto& phrase : phrases)
    for (size_t i = 0; i < phrase.size(); ++i) {
      const double p = i == 0 ? kHintLog10 : kNeverLog10;
      const auto [at, added] = unigrams.emplace(phrase[i], p);
      if (!added) at->second = std::max(at->second, p);
      if (i > 0) bigrams.emplace(phrase[i - 1], phrase[i]);
    }
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << "\\data\\\nngram 1=" << unigrams.size() << "\n";
  if (!bigrams.empty()) out << "ngram 2=" << bigrams.size() << "\n";
  out << "\n\\1-grams:\n";
  for (const auto& [word, p] : unigrams) out << p << ' ' << word << " 0\n";
  if (!bigrams.empty()) {
    out << "\n\\2-grams:\n";
    for (const auto& [first, next] : bigrams)
      out << kPhraseLog10 << ' ' << first << ' ' << next << "\n";
  }
  out << "\n\\end\\\n";
  return out.str();
}

// One channel of any buffer to 16-bit samples at the model's rate. Main
// thread only.
class Converter {
 public:
  explicit Converter(int outRate) : outRate_(outRate) {}
  ~Converter() { reset(); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Replaces out with the converted audio of the buffer.
  void convert(const PcmBuffer& buffer, std::vector<int16_t>& out) {
    out.clear();
    const uint32_t frames = buffer.frameLength();
    const double rate = buffer.format().sampleRate;
    if (frames == 0 || !std::isfinite(rate) || rate < 1000.0 || rate > 1e6) return;
    const float* floats = buffer.floatChannel(0);
    const int16_t* ints = buffer.int16Channel(0);
    if (!floats && !ints) return;

    const int inRate = static_cast<int>(std::lround(rate));
    if (inRate == outRate_) {
      reset();
      out.resize(frames);
      if (floats)
        for (uint32_t i = 0; i < frames; ++i) out[i] = toInt16(floats[i]);
      else
        std::copy(ints, ints + frames, out.begin());
      return;
    }
    if (!resampler_ || inRate != inRate_) {
      reset();
      int error = 0;
      resampler_ = speex_resampler_init(1, static_cast<spx_uint32_t>(inRate),
                                        static_cast<spx_uint32_t>(outRate_), kQuality, &error);
      if (!resampler_) return;
      inRate_ = inRate;
    }
    if (floats) {
      resample(floats, frames, out);
    } else {
      input_.resize(frames);
      for (uint32_t i = 0; i < frames; ++i) input_[i] = ints[i] / 32768.0f;
      resample(input_.data(), frames, out);
    }
  }

  static int16_t toInt16(float x) {
    if (std::isnan(x)) return 0;
    const float scaled = std::nearbyint(x * 32768.0f);
    return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  }

  // The audio still held by the resampler's filter.
  void flush(std::vector<int16_t>& out) {
    out.clear();
    if (!resampler_) return;
    input_.assign(static_cast<size_t>(speex_resampler_get_input_latency(resampler_)), 0.0f);
    resample(input_.data(), static_cast<uint32_t>(input_.size()), out);
    reset();
  }

 private:
  static constexpr int kQuality = 5;

  void resample(const float* in, uint32_t frames, std::vector<int16_t>& out) {
    output_.resize(static_cast<size_t>(frames) * outRate_ / inRate_ + 64);
    uint32_t done = 0;
    while (done < frames) {
      spx_uint32_t inLength = frames - done;
      spx_uint32_t outLength = static_cast<spx_uint32_t>(output_.size());
      if (speex_resampler_process_float(resampler_, 0, in + done, &inLength, output_.data(),
                                        &outLength) != RESAMPLER_ERR_SUCCESS)
        return;
      for (spx_uint32_t i = 0; i < outLength; ++i) out.push_back(toInt16(output_[i]));
      if (inLength == 0 && outLength == 0) return;
      done += inLength;
    }
  }

  void reset() {
    if (resampler_) speex_resampler_destroy(resampler_);
    resampler_ = nullptr;
    inRate_ = 0;
  }

  const int outRate_;
  int inRate_ = 0;
  SpeexResamplerState* resampler_ = nullptr;
  std::vector<float> input_;
  std::vector<float> output_;
};

// One buffer a request was given, and where its converted audio lies in the
// request's audio.
struct Heard {
  std::weak_ptr<PcmBuffer> buffer;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Audio and answers of one request. Fields are guarded by the engine's
// mutex, except where noted.
struct Job {
  std::vector<int16_t> pending;
  // The same audio before the echo gate, sample for sample.
  std::vector<int16_t> pendingPlain;
  // The user was heard over the own voice with this much audio given.
  std::optional<uint64_t> heardOver;
  bool ended = false;
  bool queued = false;
  // Main thread: a request serves one task only.
  std::atomic<bool> taskGiven{false};
  // Read without the lock by the worker before each answer.
  std::atomic<bool> cancelled{false};
  // Set before the job is queued, read by the worker afterwards.
  RecognitionHandler handler;
  std::vector<std::string> hints;
  bool reportPartials = true;
  std::string failure;
  // Main thread: the latest buffers given, the samples given so far, and
  // whether the caller cancelled the task (as before a replay).
  std::deque<Heard> heard;
  uint64_t given = 0;
  bool withdrawn = false;
  // Written by the worker: samples up to the end of the audio whose words
  // were answered.
  std::atomic<uint64_t> answeredThrough{0};

  // Main thread. The share of a buffer, from its start, whose words this
  // request has answered; nothing for a buffer it never had.
  std::optional<double> answeredShare(const PcmPtr& buffer) const {
    for (auto it = heard.rbegin(); it != heard.rend(); ++it) {
      if (it->buffer.owner_before(buffer) || buffer.owner_before(it->buffer)) continue;
      const uint64_t finished = answeredThrough.load();
      if (it->end <= finished) return 1.0;
      if (it->start >= finished) return 0.0;
      return static_cast<double>(finished - it->start) / static_cast<double>(it->end - it->start);
    }
    return std::nullopt;
  }

  // Keeps the buffers of the last `span` samples.
  void remember(const PcmPtr& buffer, size_t samples, uint64_t span) {
    heard.push_back(Heard{buffer, given, given + samples});
    given += samples;
    while (heard.size() > 1 && given - heard.front().end > span) heard.pop_front();
  }
};

struct DecoderError {
  std::string what;
};

// The decoder and its worker thread. The worker keeps the engine alive until
// shutdown(), so requests and tasks may outlive their recogniser.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // The decoder comes without a search: it is built for the first
  // request's hints.
  Engine(ps_decoder_t* decoder, ngram_model_t* languageModel, ModelFiles files,
         std::string espeakLanguage)
      : ps_(decoder),
        files_(std::move(files)),
        espeakLanguage_(std::move(espeakLanguage)),
        sampleRate_(static_cast<int>(cmd_ln_float32_r(ps_get_config(decoder), "-samprate"))),
        model_(languageModel) {}

  ~Engine() {
    ps_free(ps_);
    freeSet();
    ngram_model_free(model_);
  }

  void launch() {
    worker_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();
    else
      worker_.join();
  }

  int sampleRate() const { return sampleRate_; }

  // Main thread: the job given audio before this one, which this one may
  // replay; from now on this one is the latest.
  std::shared_ptr<Job> succeed(const std::shared_ptr<Job>& job) {
    if (latest_ == job) return nullptr;
    return std::exchange(latest_, job);
  }

  std::optional<std::string> lookup(const std::string& word) {
    char* phones = ps_lookup_word(ps_, word.c_str());
    if (!phones) return std::nullopt;
    std::string out = phones;
    ckd_free(phones);
    return out;
  }

  // Main thread.
  void append(Job& job, const std::vector<int16_t>& samples, const std::vector<int16_t>& plain,
              bool end) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (job.ended || job.cancelled) return;
      job.pending.insert(job.pending.end(), samples.begin(), samples.end());
      job.pendingPlain.insert(job.pendingPlain.end(), plain.begin(), plain.end());
      if (end) job.ended = true;
      wake = job.queued;
    }
    if (wake) wake_.notify_one();
  }

  void start(const std::shared_ptr<Job>& job, RecognitionHandler handler,
             std::vector<std::string> hints, bool reportPartials) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      // A new task replaces the older ones; those already ended still get
      // their final result.
      if (job->failure.empty())
        for (auto& older : jobs_)
          if (!older->ended) older->cancelled = true;
      job->handler = std::move(handler);
      job->hints = std::move(hints);
      job->reportPartials = reportPartials;
      job->queued = true;
      jobs_.push_back(job);
    }
    wake_.notify_one();
  }

  // Main thread.
  void heardOver(Job& job) {
    {
      std::lock_guard lock(mutex_);
      if (job.ended || job.cancelled) return;
      job.heardOver = job.given;
    }
    wake_.notify_one();
  }

  bool decodedAll() {
    std::lock_guard lock(mutex_);
    return !decoding_ && std::all_of(jobs_.begin(), jobs_.end(), [](const auto& job) {
      return job->cancelled || job->pending.empty();
    });
  }

  void cancel(Job& job) {
    {
      std::lock_guard lock(mutex_);
      job.cancelled = true;
      std::vector<int16_t>().swap(job.pending);
      std::vector<int16_t>().swap(job.pendingPlain);
    }
    wake_.notify_one();
  }

 private:
  bool hasWork() const {
    if (jobs_.empty()) return false;
    const auto& job = jobs_.front();
    return job->cancelled || job != active_ || !job->pending.empty() || job->ended ||
           job->heardOver;
  }

  void run() {
    std::vector<int16_t> batch, batchPlain;
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto ready = [this] { return stop_ || hasWork(); };
      if (active_ && inUtterance_ && speechSeen_) {
        if (!wake_.wait_for(lock, kAudioStall, ready)) {
          // The audio stopped in the middle of speech (a recording ended, or
          // listening paused): finish the utterance now rather than leave
          // its running hypothesis as the transcript.
          lock.unlock();
          try {
            // All audio given so far, so the finished utterance covers it.
            flushCarry();
            if (inUtterance_) endUtterance();
            reportPartial();
          } catch (const DecoderError&) {
            // Reported with the next audio, when starting an utterance fails.
          }
          lock.lock();
          continue;
        }
      } else {
        wake_.wait(lock, ready);
      }
      if (stop_) break;
      const std::shared_ptr<Job> job = jobs_.front();
      if (job->cancelled) {
        jobs_.pop_front();
        lock.unlock();
        if (job == active_) abandon();
        lock.lock();
        continue;
      }
      batch.clear();
      batch.swap(job->pending);
      batchPlain.clear();
      batchPlain.swap(job->pendingPlain);
      const auto heardOver = std::exchange(job->heardOver, std::nullopt);
      const bool ended = job->ended;
      decoding_ = true;
      lock.unlock();

      bool done = ended;
      try {
        if (!job->failure.empty()) throw DecoderError{job->failure};
        if (job != active_) begin(job);
        // Decoded again with the audio given up to the moment the user was
        // heard, before the audio after it (which may end the utterance).
        size_t before = batch.size();
        if (heardOver) {
          const uint64_t had = fed_ + carry_.size();
          before = *heardOver > had ? std::min<size_t>(before, *heardOver - had) : 0;
        }
        feed(batch.data(), batchPlain.data(), before);
        if (heardOver) decodeAgain(*heardOver);
        feed(batch.data() + before, batchPlain.data() + before, batch.size() - before);
        if (ended) finish();
      } catch (const DecoderError& error) {
        answer(*job, std::nullopt, RecognitionError{error.what});
        abandon();
        done = true;
      }

      lock.lock();
      decoding_ = false;
      if (done) {
        job->cancelled = true;
        if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();
      }
    }
  }

  void answer(Job& job, std::optional<RecognitionResult> result,
              std::optional<RecognitionError> error) {
    if (job.cancelled || !job.handler) return;
    try {
      job.handler(std::move(result), std::move(error));
    } catch (...) {
      // The caller's trouble must not end recognition.
    }
  }

  void begin(const std::shared_ptr<Job>& job) {
    if (active_) abandon();
    active_ = job;
    finished_.clear();
    reported_.clear();
    carry_.clear();
    carryPlain_.clear();
    sinceCheck_ = 0;
    fed_ = 0;
    useHints(job->hints);
  }

  // Drops the current request's utterance without answering.
  void abandon() {
    if (inUtterance_) {
      ps_end_utt(ps_);
      if (hypothesisText().empty()) restoreMean();
    }
    inUtterance_ = false;
    active_.reset();
  }

  // The decoder takes the cepstral mean of each utterance it ends into its
  // normalisation. Its voice detector counts the first half second of a
  // quiet room's noise as speech, and with that noise's mean the whole next
  // sentence was decoded as other words; an utterance that gave no words is
  // no speech, so the mean goes back to what it was before it.
  void keepMean() {
    const cmn_t* cmn = normalisation();
    if (!cmn) return;
    const auto size = static_cast<size_t>(cmn->veclen);
    meanBefore_.assign(cmn->cmn_mean, cmn->cmn_mean + size);
    sumBefore_.assign(cmn->sum, cmn->sum + size);
    framesBefore_ = cmn->nframe;
  }

  void restoreMean() {
    cmn_t* cmn = normalisation();
    if (!cmn || meanBefore_.size() != static_cast<size_t>(cmn->veclen)) return;
    std::copy(meanBefore_.begin(), meanBefore_.end(), cmn->cmn_mean);
    std::copy(sumBefore_.begin(), sumBefore_.end(), cmn->sum);
    cmn->nframe = framesBefore_;
  }

  // The decoder's words for the running or last utterance, for people.
  std::string hypothesisText() const {
    const char* hypothesis = ps_get_hyp(ps_, nullptr);
    return cleanTranscript(hypothesis ? hypothesis : "");
  }

  cmn_t* normalisation() const {
    feat_t* feat = ps_get_feat(ps_);
    cmn_t* cmn = feat ? feat->cmn_struct : nullptr;
    return cmn && cmn->cmn_mean && cmn->sum && cmn->veclen > 0 ? cmn : nullptr;
  }

  // plain: the same audio before the echo gate, as long as samples.
  void feed(const int16_t* samples, const int16_t* plain, size_t count) {
    size_t used = 0;
    if (!carry_.empty()) {
      used = std::min(kBlockSamples - carry_.size(), count);
      carry_.insert(carry_.end(), samples, samples + used);
      carryPlain_.insert(carryPlain_.end(), plain, plain + used);
      if (carry_.size() < kBlockSamples) return;
      flushCarry();
    }
    while (count - used >= kBlockSamples) {
      if (active_->cancelled) return;
      process(samples + used, plain + used, kBlockSamples);
      used += kBlockSamples;
    }
    carry_.assign(samples + used, samples + count);
    carryPlain_.assign(plain + used, plain + count);
  }

  void flushCarry() {
    if (!carry_.empty()) process(carry_.data(), carryPlain_.data(), carry_.size());
    carry_.clear();
    carryPlain_.clear();
  }

  void process(const int16_t* samples, const int16_t* plain, size_t count) {
    if (!inUtterance_) {
      keepMean();
      if (ps_start_utt(ps_) < 0) throw DecoderError{"The decoder cannot start an utterance."};
      inUtterance_ = true;
      speechSeen_ = false;
      utteranceAnswered_ = false;
      kept_.clear();
      keptPlain_.clear();
      keptFirst_ = utteranceFirst_ = fed_;
      speechAt_.reset();
    }
    keep(samples, plain, count);
    if (ps_process_raw(ps_, samples, count, FALSE, FALSE) < 0)
      throw DecoderError{"The decoder cannot process audio."};
    fed_ += count;
    if (utteranceAnswered_) markAnswered();
    if (ps_get_in_speech(ps_)) {
      if (!speechSeen_) speechAt_ = fed_;
      speechSeen_ = true;
    } else if (speechSeen_) {
      endUtterance();
      sinceCheck_ = 0;
      reportPartial();
      return;
    }
    sinceCheck_ += count;
    // About every 0.1 s of audio: the listener counts its silence from the last
    // change of the words, so a change reported late delays the sentence.
    if (sinceCheck_ >= static_cast<size_t>(sampleRate_) / 10) {
      sinceCheck_ = 0;
      reportPartial();
    }
  }

  void keep(const int16_t* samples, const int16_t* plain, size_t count) {
    kept_.insert(kept_.end(), samples, samples + count);
    keptPlain_.insert(keptPlain_.end(), plain, plain + count);
    const auto most = static_cast<size_t>(kUtteranceKeptSeconds * sampleRate_);
    // Trimmed a second at a time, not at every block.
    if (kept_.size() < most + static_cast<size_t>(sampleRate_)) return;
    const auto drop = static_cast<long>(kept_.size() - most);
    kept_.erase(kept_.begin(), kept_.begin() + drop);
    keptPlain_.erase(keptPlain_.begin(), keptPlain_.begin() + drop);
    keptFirst_ += static_cast<uint64_t>(drop);
  }

  // Decodes the running utterance again from its start, with the audio
  // before the echo gate for the last moments up to `through` (samples of
  // the request): where the gate took the user's first words for echo, the
  // decoder now hears them.
  void decodeAgain(uint64_t through) {
    if (!inUtterance_ || kept_.empty()) return;
    // Speech heard before the audio kept would be lost.
    const auto prespeech = static_cast<uint64_t>(kPrespeechSeconds * sampleRate_);
    if (keptFirst_ > utteranceFirst_ && speechAt_ && *speechAt_ < keptFirst_ + prespeech) return;
    const auto window = static_cast<uint64_t>(kHeardOverSeconds * sampleRate_);
    const uint64_t from = through > window ? through - window : 0;
    std::vector<int16_t> audio = kept_;
    const std::vector<int16_t> plain = keptPlain_;
    bool changed = false;
    for (size_t i = 0; i < audio.size(); ++i) {
      const uint64_t at = keptFirst_ + i;
      if (at < from || at >= through || audio[i] == plain[i]) continue;
      audio[i] = plain[i];
      changed = true;
    }
    if (!changed) return;
    // The utterance is dropped with the mean it started from, and decoded
    // again as if heard so the first time.
    ps_end_utt(ps_);
    restoreMean();
    inUtterance_ = false;
    const uint64_t end = fed_;
    fed_ = keptFirst_;
    replaying_ = true;
    try {
      for (size_t at = 0; at < audio.size() && !active_->cancelled; at += kBlockSamples)
        process(audio.data() + at, plain.data() + at, std::min(kBlockSamples, audio.size() - at));
    } catch (const DecoderError&) {
      replaying_ = false;
      throw;
    }
    replaying_ = false;
    fed_ = end;
    reportPartial();
  }

  // A second decode runs fed_ back over audio already answered: the mark
  // only moves on.
  void markAnswered() {
    active_->answeredThrough = std::max(active_->answeredThrough.load(), fed_);
  }

  void endUtterance() {
    inUtterance_ = false;
    if (ps_end_utt(ps_) < 0) throw DecoderError{"The decoder cannot end an utterance."};
    markAnswered();
    const std::string text = hypothesisText();
    if (text.empty()) {
      restoreMean();
      return;
    }
    if (!finished_.empty()) finished_ += ' ';
    finished_ += text;
  }

  std::string transcript() const {
    std::string current;
    if (inUtterance_) current = hypothesisText();
    if (finished_.empty()) return current;
    if (current.empty()) return finished_;
    return finished_ + ' ' + current;
  }

  void reportPartial() {
    if (!active_->reportPartials || replaying_) return;
    std::string text = transcript();
    if (text == reported_) return;
    reported_ = text;
    if (inUtterance_ && text.size() > finished_.size()) {
      utteranceAnswered_ = true;
      markAnswered();
    }
    answer(*active_, RecognitionResult{std::move(text), false}, std::nullopt);
  }

  void finish() {
    flushCarry();
    if (inUtterance_) endUtterance();
    const std::shared_ptr<Job> job = std::move(active_);
    active_.reset();
    answer(*job, RecognitionResult{finished_, true}, std::nullopt);
  }

  // Gives the search the request's hints unless it has them already.
  void useHints(const std::vector<std::string>& hints) {
    Phrases phrases = hintPhrases(hints);
    if (searched_ && *searched_ == phrases) return;
    // Words new to the set's vocabulary or the dictionary.
    std::set<std::string> outside;
    for (const auto& phrase : phrases)
      for (const auto& word : phrase)
        if ((!inModel(word) || !inDictionary(word)) && !outside_.count(word)) outside.insert(word);
    if (set_ && outside.empty()) {
      // Every word is in the dictionary already or never will be.
      ngram_model_t* hintModel = readHintModel(addToDictionary(phrases, false));
      if (!hintModel) throw DecoderError{"The decoder cannot build its search."};
      const char* names[] = {kBase, kHints};
      ngram_model_free(ngram_model_set_remove(set_, kHints, TRUE));
      ngram_model_set_add(set_, hintModel, kHints, 1.0f, TRUE);  // takes our reference
      ngram_model_set_interp(set_, names, kWeights);
    } else {
      outside_.insert(outside.begin(), outside.end());
      buildSearch(phrases);
    }
    searched_ = std::move(phrases);
  }

  // A new set of the model's language model and one of the phrases, and the
  // search built on it. The library cannot add words to a set's vocabulary.
  void buildSearch(const Phrases& phrases) {
    searched_.reset();
    // Words join the dictionary while there is no search: each one added
    // would also join the language model of every search there is.
    ps_unset_search(ps_, kSearch);
    const Phrases known = addToDictionary(phrases, true);
    freeSet();
    if (ngram_model_t* hintModel = readHintModel(known)) {
      ngram_model_t* models[] = {model_, hintModel};
      char base[] = "base";
      char hinted[] = "hints";
      char* names[] = {base, hinted};
      set_ = ngram_model_set_init(ps_get_config(ps_), models, names, kWeights, 2);
      // The set's vocabulary holds this model's strings of the words only it
      // has: it must outlive the set, not only its time as a member.
      founder_ = hintModel;
    }
    if (!set_ || ps_set_lm(ps_, kSearch, set_) < 0 || ps_set_search(ps_, kSearch) < 0)
      throw DecoderError{"The decoder cannot build its search."};
    // The old search's pages would otherwise stay resident for good.
    malloc_trim(0);
  }

  void freeSet() {
    if (set_) ngram_model_free(set_);
    if (founder_) ngram_model_free(founder_);
    set_ = founder_ = nullptr;
  }

  bool inModel(const std::string& word) const {
    return ngram_wid(model_, word.c_str()) != ngram_unknown_wid(model_);
  }

  bool inDictionary(const std::string& word) const {
    char* phones = ps_lookup_word(ps_, word.c_str());
    ckd_free(phones);
    return phones != nullptr;
  }

  // The phrases with every word in the dictionary; a word without a
  // pronunciation splits its phrase. Words join the dictionary only when
  // `add` is set.
  Phrases addToDictionary(const Phrases& phrases, bool add) {
    Phrases known;
    for (const auto& phrase : phrases) {
      std::vector<std::string> piece;
      for (const auto& word : phrase) {
        bool present = inDictionary(word);
        if (!present && add) {
          if (const std::string phones = pronounce(word); !phones.empty())
            present = ps_add_word(ps_, word.c_str(), phones.c_str(), FALSE) >= 0;
        }
        if (present) {
          piece.push_back(word);
        } else if (!piece.empty()) {
          known.push_back(std::move(piece));
          piece.clear();
        }
      }
      if (!piece.empty()) known.push_back(std::move(piece));
    }
    return known;
  }

  ngram_model_t* readHintModel(const Phrases& phrases) {
    const std::string text = hintModelText(phrases, outside_);
    // Through memory: the library reads models only from a path.
    const int fd = memfd_create("brevalo-hints", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    bool written = true;
    for (size_t done = 0; written && done < text.size();) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      written = n > 0;
      if (written) done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ngram_model_t* model = written ? ngram_model_read(ps_get_config(ps_), path.c_str(), NGRAM_ARPA,
                                                      ps_get_logmath(ps_))
                                   : nullptr;
    close(fd);
    return model;
  }

  std::string pronounce(const std::string& word) {
    const std::string espeak = espeakPhonemes(word, espeakLanguage_);
    if (espeak.empty()) return {};
    if (!modelPhones_) modelPhones_ = dictionaryPhones(files_.dictionary);
    return modelPhonesFromEspeak(espeak, espeakLanguage_, *modelPhones_);
  }

  ps_decoder_t* const ps_;
  const ModelFiles files_;
  const std::string espeakLanguage_;
  const int sampleRate_;
  // The model's own language model, part of every search.
  ngram_model_t* const model_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  bool decoding_ = false;  // the worker has a batch in hand

  // Main thread only.
  std::shared_ptr<Job> latest_;

  // Worker thread only.
  std::shared_ptr<Job> active_;
  bool inUtterance_ = false;
  bool speechSeen_ = false;
  bool utteranceAnswered_ = false;  // the running utterance's words are out
  std::string finished_;
  std::string reported_;
  std::vector<int16_t> carry_, carryPlain_;
  size_t sinceCheck_ = 0;
  uint64_t fed_ = 0;  // samples of the active request given to the decoder
  // The running utterance's latest audio, as decoded and before the echo
  // gate, from the request's sample keptFirst_ on; where the utterance
  // began, and where the decoder first heard speech in it.
  std::vector<int16_t> kept_, keptPlain_;
  uint64_t keptFirst_ = 0;
  uint64_t utteranceFirst_ = 0;
  std::optional<uint64_t> speechAt_;
  bool replaying_ = false;  // decoding again: no answers until done
  // The cepstral mean as the running utterance started.
  std::vector<mfcc_t> meanBefore_, sumBefore_;
  int32 framesBefore_ = 0;
  std::optional<std::set<std::string>> modelPhones_;
  // The hints the search was built with; nothing while there is no search.
  std::optional<Phrases> searched_;
  // The model's language model with the small one of hints, the search's.
  ngram_model_t* set_ = nullptr;
  // The small model the set was made with.
  ngram_model_t* founder_ = nullptr;
  // Hint words given so far that the model's vocabulary or the dictionary
  // lacked: the set has them, and the dictionary those with a pronunciation.
  std::set<std::string> outside_;

  std::thread worker_;
};

class SphinxRequest : public RecognitionRequest {
 public:
  explicit SphinxRequest(std::shared_ptr<Engine> engine)
      : engine_(std::move(engine)),
        job_(std::make_shared<Job>()),
        converter_(engine_->sampleRate()) {}

  void appendAudioPCMBuffer(const PcmPtr& buffer) override {
    if (!buffer) return;
    converter_.convert(*buffer, scratch_);
    // Audio before the echo gate comes at the capture's rate, the model's.
    const auto& plain = buffer->plain();
    if (plain && plain->size() == scratch_.size() && buffer->frameLength() == scratch_.size()) {
      scratchPlain_.resize(plain->size());
      std::transform(plain->begin(), plain->end(), scratchPlain_.begin(), Converter::toInt16);
    } else {
      scratchPlain_ = scratch_;
    }
    if (!given_) {
      given_ = true;
      previous_ = engine_->succeed(job_);
      if (previous_ && !previous_->withdrawn) previous_.reset();
    }
    if (previous_) {
      // Converted all the same, so the resampler is primed for the rest.
      if (const auto share = previous_->answeredShare(buffer)) {
        const auto drop = static_cast<size_t>(
            std::lround(std::clamp(*share, 0.0, 1.0) * static_cast<double>(scratch_.size())));
        scratch_.erase(scratch_.begin(), scratch_.begin() + static_cast<long>(drop));
        scratchPlain_.erase(scratchPlain_.begin(), scratchPlain_.begin() + static_cast<long>(drop));
      } else {
        previous_.reset();  // new audio: the replay is over
      }
    }
    // Twice the listener's replay of 0.6 s.
    job_->remember(buffer, scratch_.size(), static_cast<uint64_t>(engine_->sampleRate()) * 2);
    if (!scratch_.empty()) engine_->append(*job_, scratch_, scratchPlain_, false);
  }

  void endAudio() override {
    converter_.flush(scratch_);
    engine_->append(*job_, scratch_, scratch_, true);
  }

  void heardOverOwnVoice() override { engine_->heardOver(*job_); }

  const std::shared_ptr<Job>& job() const { return job_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Job> job_;
  Converter converter_;
  std::vector<int16_t> scratch_, scratchPlain_;
  bool given_ = false;
  // The request given audio before this one, while the first buffers are
  // that request's again.
  std::shared_ptr<Job> previous_;
};

class SphinxTask : public RecognitionTask {
 public:
  SphinxTask(std::shared_ptr<Engine> engine, std::shared_ptr<Job> job)
      : engine_(std::move(engine)), job_(std::move(job)) {}
  void cancel() override {
    job_->withdrawn = true;
    engine_->cancel(*job_);
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Job> job_;
};

class SphinxRecognizer : public Recognizer {
 public:
  explicit SphinxRecognizer(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {
    engine_->launch();
  }
  ~SphinxRecognizer() override { engine_->shutdown(); }

  bool supportsOnDeviceRecognition() const override { return true; }

  Engine& engine() { return *engine_; }

  std::shared_ptr<RecognitionRequest> makeRequest() override {
    return std::make_shared<SphinxRequest>(engine_);
  }

  std::shared_ptr<RecognitionTask> recognitionTask(
      const std::shared_ptr<RecognitionRequest>& request, RecognitionHandler handler) override {
    auto* ours = dynamic_cast<SphinxRequest*>(request.get());
    std::shared_ptr<Job> job;
    bool queued = false;
    if (ours) {
      job = ours->job();
      queued = job->taskGiven.exchange(true);
    }
    if (!ours || queued) {
      // Answered with an error on the worker like every other answer.
      job = std::make_shared<Job>();
      job->ended = true;
      job->failure =
          ours ? "This request already has a task." : "This request is not for this recogniser.";
    }
    engine_->start(job, std::move(handler),
                   request ? request->contextualStrings : std::vector<std::string>{},
                   request ? request->shouldReportPartialResults : true);
    return std::make_shared<SphinxTask>(engine_, job);
  }

 private:
  std::shared_ptr<Engine> engine_;
};

void silenceLibraryLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);
    err_set_debug_level(0);
  });
}

}  // namespace

std::optional<std::string> pronunciation(Recognizer& recognizer, const std::string& word) {
  auto* ours = dynamic_cast<SphinxRecognizer*>(&recognizer);
  if (!ours) return std::nullopt;
  return ours->engine().lookup(word);
}

bool decodedAll(Recognizer& recognizer) {
  auto* ours = dynamic_cast<SphinxRecognizer*>(&recognizer);
  return !ours || ours->engine().decodedAll();
}

}  // namespace brevalo::sphinx

namespace brevalo {

std::unique_ptr<Recognizer> makeRecognizer(const std::string& code) {
  using namespace sphinx;
  // What a parent takes from $LANG works as well as the tag itself.
  const std::string localeCode = modelLocale(code);
  const auto files = findModel(localeCode);
  if (!files) return nullptr;
  silenceLibraryLogging();
  const std::string acoustic = files->acoustic.string();
  const std::string lm = files->languageModel.string();
  const std::string dictionary = files->dictionary.string();
  // Speech counts as ended after 0.15 s of silence (the library's default is
  // 0.5 s): the refined text of a finished utterance then arrives early
  // enough not to hold back the sentence, and the shorter segments measured
  // no worse on the recordings. The two best Gaussians per frame (of 4) and
  // at most 5000 active HMMs per frame (of 30000) cost a quarter less CPU
  // and measured no worse either. At most five word ends per frame, a
  // window of five frames for the second pass's candidates (of 25) and
  // narrower beams at word ends (1e-30 and 7e-25, of 1e-40 and 7e-29)
  // together cost about a quarter less CPU in decoding, at the same word
  // error rate; the second pass at the end of an utterance, which the
  // sentence waits for, runs a third faster. A narrower main beam cost
  // words: 1e-44 (of 1e-48) took the word error rate from 0.32 to 0.42.
  std::vector<std::string> args = {
      "-hmm",        acoustic, "-dict",   dictionary, "-vad_postspeech", "15", "-topn",   "2",
      "-maxhmmpf",   "5000",   "-maxwpf", "5",        "-fwdflatsfwin",   "5",  "-lpbeam", "1e-30",
      "-lponlybeam", "7e-25",  "-logfn",  "/dev/null"};
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("brevalo"));
  for (auto& a : args) argv.push_back(a.data());
  cmd_ln_t* config =
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (!config) return nullptr;
  ps_decoder_t* decoder = ps_init(config);
  if (!decoder) {
    cmd_ln_free_r(config);
    return nullptr;
  }
  ngram_model_t* model = ngram_model_read(config, lm.c_str(), NGRAM_AUTO, ps_get_logmath(decoder));
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  // Started without -lm, the decoder has no search yet: the search is built
  // with the first request's hint words. One already there would come from
  // a configuration this code does not know, so it is refused.
  if (!model || ps_get_search(decoder) ||
      cmd_ln_float32_r(ps_get_config(decoder), "-samprate") < 1000.0f) {
    if (model) ngram_model_free(model);
    ps_free(decoder);
    return nullptr;
  }
  auto engine = std::make_shared<Engine>(decoder, model, *files, espeakLanguage(localeCode));
  return std::make_unique<SphinxRecognizer>(std::move(engine));
}

}  // namespace brevalo
