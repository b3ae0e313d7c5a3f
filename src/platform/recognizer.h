#pragma once
// On-device speech recognition. A recogniser exists for a locale exactly when
// a model for it is installed. Requests take audio buffers of any rate and
// format; answers come on a thread of the recogniser, never the caller's.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pcm.h"

namespace brevalo {

struct RecognitionResult {
  std::string formattedString;  // the whole transcript of the request so far
  bool isFinal = false;
};

struct RecognitionError {
  std::string description;
};

class RecognitionRequest {
 public:
  virtual ~RecognitionRequest() = default;
  bool shouldReportPartialResults = true;
  bool requiresOnDeviceRecognition = false;
  std::vector<std::string> contextualStrings;
  int taskHint = 0;  // 1 = dictation
  bool addsPunctuation = false;

  // Main thread; audio is consumed in the order given.
  virtual void appendAudioPCMBuffer(const PcmPtr& buffer) = 0;
  // The request takes no more audio; a final result follows.
  virtual void endAudio() = 0;
  // Main thread. The user was just heard talking over the own voice: audio
  // of the last moments that the echo processing took for the own voice's
  // echo may hold their first words. The words of the utterance being heard
  // are decoded again, with that audio as it was before it was taken for
  // echo (see PcmBuffer::plain); answers follow as usual.
  virtual void heardOverOwnVoice() {}
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  // No more answers are produced for this task once the recogniser notices;
  // late ones may still arrive and are dropped by the caller.
  virtual void cancel() = 0;
};

// Called any number of times per task, on a recogniser thread; either may be
// absent.
using RecognitionHandler =
    std::function<void(std::optional<RecognitionResult>, std::optional<RecognitionError>)>;

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual bool supportsOnDeviceRecognition() const = 0;
  virtual std::shared_ptr<RecognitionRequest> makeRequest() = 0;
  virtual std::shared_ptr<RecognitionTask> recognitionTask(
      const std::shared_ptr<RecognitionRequest>& request, RecognitionHandler handler) = 0;
};

// The recogniser for a locale code such as "de-DE", or nothing when no model
// is installed for it.
std::unique_ptr<Recognizer> makeRecognizer(const std::string& localeCode);

}  // namespace brevalo
