#pragma once
// Acoustic echo cancellation of the microphone against the player's output,
// in 10 ms frames of 16 kHz mono float. The far end must lead the echo it
// produced (the filter is causal); the engine aligns the two streams.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brevalo {

struct EchoSettings {
  // Length of the echo path the filter models, in samples at 16 kHz.
  int tailSamples = 2048;
  // Residual echo suppression of the preprocessor in dB (negative), while
  // only the far end talks and while the near end talks too. 0 turns the
  // preprocessor off.
  int suppressDb = -30;
  int suppressActiveDb = -6;
  // The preprocessor applies its echo suppression only with its noise
  // suppression on; this sets how hard the latter works (dB, negative).
  bool denoise = true;
  int noiseSuppressDb = -5;
  // The filter needs a few seconds of the far end before it removes much.
  // Until it has heard this much of it, frames no louder than the echo is
  // expected to be are muted: how loud the echo is takes a second to learn,
  // its path takes longer. It ends sooner once the filter cancels, after at
  // least a second. 0 turns this off.
  int learnMs = 3000;
  // Once it has learnt, what the filter leaves of the echo is still heard
  // (and decoded as words) in a quiet room. While the far end may echo,
  // frames it made this much (dB) quieter are taken for that and replaced
  // by the room's noise. 0 turns this off.
  double residualGapDb = 20;
  // While the microphone hears only the echo, as a copy of the far end,
  // every frame is taken for echo, whatever the filter made of it: a filter
  // that lost the echo's path leaves it nearly whole.
  bool muteEchoOnly = true;
};

class EchoCanceller {
 public:
  static constexpr uint32_t kRate = 16000;
  static constexpr uint32_t kFrame = 160;
  // While an echo may arrive, the output runs this many frames behind the
  // microphone: the residue gate opens only after a few frames of the
  // user's voice, and the echo-only verdict lags a voice that starts over
  // the echo by as much, so the frames that led up to an opening are let
  // out once it is sure. Otherwise nothing is held back.
  static constexpr uint32_t kHeldFrames = 12;

  explicit EchoCanceller(const EchoSettings& settings = {});
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // False when the library would not set up its state.
  bool ok() const;
  // One frame of kFrame samples each: near (microphone) and far (what played
  // at that time) in. The cleaned frames that are ready are appended to out,
  // in order, none dropped or repeated. plain, when given, gets the same
  // frames as the filter and preprocessor left them, before any frame was
  // taken for echo and replaced: what to decode again once the user is
  // known to have talked over the far end.
  void process(const float* near, const float* far, std::vector<float>& out,
               std::vector<float>* plain = nullptr);
  // Forgets the frames held back (the capture stopped).
  void dropHeld();
  // Whether the filter now removes most of the echo it hears: its path then
  // matches the far end as given, whatever timing says.
  bool cancelling() const;
  // The echo's lag behind the far end as given, in samples, that the filter
  // has learnt: the peak of its impulse response. None unless cancelling.
  std::optional<int> pathLag() const;
  // The echo moved within the filter's path by this many samples (later:
  // positive), found just now: the far end handed over from now on should
  // be that much earlier, and the path the filter learnt fits again.
  std::optional<int> takeSlip();
  // The far end was moved to follow an echo that moved: the path learnt
  // fits again, and what the filter leaves until it has it back is echo.
  void echoMoved();
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brevalo
