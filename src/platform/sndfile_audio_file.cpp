// Audio files through libsndfile, which decodes every format it knows to
// interleaved float; reads are split into one array per channel here.

#include <sndfile.h>
#include <sys/stat.h>

#include <vector>

#include "platform/audio_file.h"

namespace brevalo {

namespace {

class SndfileAudioFile final : public AudioFile {
 public:
  SndfileAudioFile(SNDFILE* file, const AudioFormat& format) : file_(file), format_(format) {}
  ~SndfileAudioFile() override { sf_close(file_); }
  SndfileAudioFile(const SndfileAudioFile&) = delete;
  SndfileAudioFile& operator=(const SndfileAudioFile&) = delete;

  AudioFormat processingFormat() const override { return format_; }

  bool read(PcmBuffer& buffer) override {
    if (buffer.format() != format_) return false;
    const uint32_t channels = format_.channelCount;
    const uint32_t capacity = buffer.frameCapacity();
    interleaved_.resize(static_cast<size_t>(capacity) * channels);
    const sf_count_t got = capacity == 0 ? 0 : sf_readf_float(file_, interleaved_.data(), capacity);
    if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
      buffer.setFrameLength(0);
      return false;
    }
    const auto frames = static_cast<uint32_t>(got);
    for (uint32_t c = 0; c < channels; ++c) {
      float* out = buffer.floatChannel(c);
      for (uint32_t i = 0; i < frames; ++i)
        out[i] = interleaved_[static_cast<size_t>(i) * channels + c];
    }
    buffer.setFrameLength(frames);
    return true;
  }

 private:
  SNDFILE* file_;
  AudioFormat format_;
  std::vector<float> interleaved_;  // reused between reads
};

}  // namespace

std::unique_ptr<AudioFile> openAudioFile(const std::string& path) {
  // libsndfile would open a directory and fail only on reading it.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;

  SF_INFO sfInfo{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sfInfo);
  if (file == nullptr) return nullptr;
  const AudioFormat format{static_cast<double>(sfInfo.samplerate),
                           static_cast<uint32_t>(sfInfo.channels), SampleFormat::Float32};
  // Buffers exist only for at most 64 channels and a positive rate.
  if (sfInfo.samplerate <= 0 || sfInfo.channels <= 0 || sfInfo.channels > 64) {
    sf_close(file);
    return nullptr;
  }
  // Integer samples come out on the scale of full scale 1.0.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  return std::make_unique<SndfileAudioFile>(file, format);
}

}  // namespace brevalo
