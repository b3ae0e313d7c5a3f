// Echo measurement on the system audio engine: the player speaks a text while
// the microphone (which hears the speaker through the rig's loopback) is
// tapped with echo cancellation on or off; optionally a recording of a user
// is played into the microphone at the same time. What the tap heard from the
// start of the own speech on is written as 16 kHz 16-bit WAV for
// bench/bench.py to measure.
//
//   echo_bench --cancel on|off --out OUT.wav [--own FILE] [--warm FILE]
//              [--user FILE] [--tail SECONDS] [--pause SECONDS]
//
// --pause waits that long before the own speech (after the warm-up, if any),
// as an assistant that has been idle does.
//
// The caller points PULSE_SERVER at the rig. Exit status 0 on success.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_engine.h"
#include "platform/audio_file.h"
#include "platform/pcm.h"
#include "wav_out.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using brevalo::PcmPtr;

struct Args {
  bool cancel = true;
  std::string own, warm, user, out;
  double tail = 0.5;
  double pause = 0.0;
};

std::vector<PcmPtr> load(const std::string& path) {
  std::vector<PcmPtr> buffers;
  auto file = brevalo::openAudioFile(path);
  if (!file) return buffers;
  for (;;) {
    auto buffer = brevalo::PcmBuffer::make(file->processingFormat(), 4096);
    if (!buffer || !file->read(*buffer) || buffer->frameLength() == 0) break;
    buffers.push_back(buffer);
  }
  return buffers;
}

double seconds(const std::vector<PcmPtr>& buffers) {
  double s = 0;
  for (const auto& b : buffers) s += b->frameLength() / b->format().sampleRate;
  return s;
}

class Tap {
 public:
  brevalo::AudioEngine::TapHandler handler() {
    return [this](const PcmPtr& b) {
      if (!b || !b->hasFloatData()) return;
      const float* p = b->floatChannel(0);
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), p, p + b->frameLength());
    };
  }
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
  std::vector<float> take() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::vector<float> samples_;
};

// Plays the buffers and waits until the last one has been heard (or timeout).
bool speak(brevalo::AudioEngine& engine, const std::vector<PcmPtr>& buffers) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  engine.connectPlayer(buffers.front()->format());
  for (size_t i = 0; i < buffers.size(); ++i)
    engine.scheduleBuffer(buffers[i],
                          i + 1 == buffers.size()
                              ? brevalo::AudioEngine::PlayedHandler([done] { *done = true; })
                              : brevalo::AudioEngine::PlayedHandler());
  engine.play();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds(buffers) + 15.0);
  while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return *done;
}

pid_t spawnPaplay(const std::string& wav) {
  std::vector<std::string> argv = {"paplay", "-d", "micsink", wav};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "paplay", nullptr, nullptr, raw.data(), environ) != 0) return 0;
  return pid;
}

int usage() {
  std::fprintf(stderr,
               "usage: echo_bench --cancel on|off --out OUT.wav [--own FILE] [--warm FILE] "
               "[--user FILE] [--tail SECONDS] [--pause SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--cancel")
      args.cancel = value == "on";
    else if (key == "--own")
      args.own = value;
    else if (key == "--warm")
      args.warm = value;
    else if (key == "--user")
      args.user = value;
    else if (key == "--out")
      args.out = value;
    else if (key == "--tail")
      args.tail = std::stod(value);
    else if (key == "--pause")
      args.pause = std::stod(value);
    else
      return usage();
  }
  if (args.out.empty() || (args.own.empty() && args.user.empty())) return usage();

  auto engine = brevalo::makeSystemAudioEngine();
  if (!engine->setVoiceProcessingEnabled(args.cancel)) {
    std::fprintf(stderr, "echo cancellation refused\n");
    return 1;
  }
  Tap tap;
  engine->installTap(1024, engine->inputFormat(), tap.handler());
  engine->prepare();
  if (const auto error = engine->start()) {
    std::fprintf(stderr, "engine: %s\n", error->c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);

  std::vector<PcmPtr> own, warm;
  if (!args.own.empty() && (own = load(args.own)).empty()) {
    std::fprintf(stderr, "cannot read %s\n", args.own.c_str());
    return 1;
  }
  if (!args.warm.empty() && (warm = load(args.warm)).empty()) {
    std::fprintf(stderr, "cannot read %s\n", args.warm.c_str());
    return 1;
  }
  // Earlier speech lets the canceller learn the room, as in use.
  if (!warm.empty() && !speak(*engine, warm)) {
    std::fprintf(stderr, "warm-up speech never finished\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(args.pause));

  tap.clear();
  pid_t player = 0;
  if (!args.user.empty() && (player = spawnPaplay(args.user)) == 0) {
    std::fprintf(stderr, "paplay failed\n");
    return 1;
  }
  if (!own.empty() && !speak(*engine, own)) {
    std::fprintf(stderr, "own speech never finished\n");
    return 1;
  }
  if (player) {
    int status = 0;
    waitpid(player, &status, 0);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(args.tail));
  engine->stop();
  const auto heard = tap.take();
  const double rate = engine->inputFormat().sampleRate;
  if (!bench::writeWav16(args.out, heard, uint32_t(rate))) {
    std::fprintf(stderr, "cannot write %s\n", args.out.c_str());
    return 1;
  }
  std::printf("%zu frames at %.0f Hz\n", heard.size(), rate);
  return 0;
}
