#pragma once
// A private sound server for one test (tests/audio_rig.sh): "speaker" is the
// default sink, the monitor of "micsink" the default source, so audio played
// into micsink reaches the microphone in real time. With the loopback on, the
// speaker's output is heard by the microphone too. The server is classic
// PulseAudio, or PipeWire behind pipewire-pulse when the environment has
// BREVALO_RIG_SERVER=pipewire; clients see the same PulseAudio socket.

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brevalo::test {

class AudioRig {
 public:
  // Starts the server in a new temporary directory; throws std::runtime_error
  // when it does not answer.
  explicit AudioRig(bool loopback = false);
  ~AudioRig();
  AudioRig(const AudioRig&) = delete;
  AudioRig& operator=(const AudioRig&) = delete;

  const std::string& dir() const { return dir_; }
  // "pulseaudio" or "pipewire".
  const std::string& server() const { return server_; }
  static std::string serverFromEnvironment();
  std::string serverAddress() const;
  // Points this process's PulseAudio clients at the rig.
  void useInThisProcess() const;
  // What a child process needs in its environment to use the rig.
  std::vector<std::pair<std::string, std::string>> childEnv() const;
  std::map<std::string, std::string> childEnvMap() const;

  // paplay into micsink: blocking, or in the background (then waitFor).
  void playIntoMic(const std::string& wav) const;
  pid_t startPlayIntoMic(const std::string& wav) const;
  static void waitFor(pid_t pid);

  // Records what the speaker plays (its monitor) as 16 kHz mono 16-bit WAV.
  void startRecordingSpeaker(const std::string& wavOut);
  void stopRecordingSpeaker();
  // Records the microphone (default source) the same way.
  pid_t startRecordingMic(const std::string& wavOut) const;
  static void stopRecorder(pid_t pid);

  void setLoopback(bool on) const;
  // Mutes the microphone (default source) as the mute key does: it then
  // gives exact zeros.
  void setMicMuted(bool muted) const;
  void stopServer();
  void startServer();
  bool serverUp() const;

 private:
  int rig(const std::vector<std::string>& args) const;
  pid_t spawn(const std::vector<std::string>& argv) const;

  std::string dir_;
  std::string server_;
  bool loopback_;
  bool running_ = false;
  pid_t speakerRecorder_ = 0;
};

// A real microphone is never exactly silent; the rig's is, unless told:
// while this lives, faint white noise (about -65 dBFS) plays into it.
class NoiseFloor {
 public:
  explicit NoiseFloor(const AudioRig& rig);
  ~NoiseFloor();
  NoiseFloor(const NoiseFloor&) = delete;
  NoiseFloor& operator=(const NoiseFloor&) = delete;
  void start();
  void stop();

 private:
  const AudioRig& rig_;
  std::string path_;
  pid_t player_ = 0;
};

}  // namespace brevalo::test
