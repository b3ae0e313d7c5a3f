#pragma once
// Reading audio files (WAV, FLAC and what else the reader knows) as 32-bit
// float, non-interleaved, at the file's own rate and channel count.

#include <memory>
#include <string>

#include "platform/pcm.h"

namespace brevalo {

class AudioFile {
 public:
  virtual ~AudioFile() = default;
  virtual AudioFormat processingFormat() const = 0;
  // Fills up to the buffer's capacity and sets its frame length; 0 frames at
  // the end of the file. False when the read fails or the buffer's format is
  // not the processing format.
  virtual bool read(PcmBuffer& buffer) = 0;
};

// Nothing when the file cannot be opened or decoded.
std::unique_ptr<AudioFile> openAudioFile(const std::string& path);

}  // namespace brevalo
