/*
 * Bundles factories that build the audio and speech services when called, not up front.
 */
#include "listener/hoerer.h"
#include "process/settings.h"

namespace brevalo {

Platform systemPlatform(MainLoop& loop) {
  Platform platform;
  platform.makeEngine = [] { return makeSystemAudioEngine(); };
  // The language setting is read at each call, not captured here.
  platform.makeSynthesizer = [] { return makeSystemSynthesizer(settings().spracheCode); };
  platform.makeRecognizer = [](const std::string& code) { return makeRecognizer(code); };
  platform.clock = &systemClock();
  platform.loop = &loop;
  return platform;
}

}  // namespace brevalo
