#pragma once
// The PulseAudio engine with its echo canceller tuned by the caller; the
// program uses makeSystemAudioEngine(), measurements use this.

#include <memory>

#include "platform/audio_engine.h"
#include "platform/echo_canceller.h"

namespace brevalo {

std::unique_ptr<AudioEngine> makePulseAudioEngine(const EchoSettings& echo);

}  // namespace brevalo
