/*
 * Starts, steers and stops a private sound server by running a shell script and the PulseAudio
 * command-line tools as child processes. These go through spawn, which gives each one the rig's
 * environment; short commands are waited for at once, while players and recorders run on under a
 * pid the caller must hand back. The server's files live in a fresh temporary directory, which is
 * why the destructor ends the speaker recording first, then the server, and removes the directory
 * last.
 */
#include "support/audio_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace brevalo::test {

namespace {

const char* rigScript() { return BREVALO_SOURCE_DIR "/tests/audio_rig.sh"; }

// Gives the exit code, or -1 when a signal ended the process or waiting failed, so a comparison
// with 0 counts both as failure.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string AudioRig::serverFromEnvironment() {
  const char* kind = std::getenv("BREVALO_RIG_SERVER");
  // Unset and empty both select the default.
  if (!kind || !*kind) return "pulseaudio";
  const std::string server = kind;
  if (server != "pulseaudio" && server != "pipewire")
    throw std::runtime_error("BREVALO_RIG_SERVER is neither pulseaudio nor pipewire: " + server);
  return server;
}

AudioRig::AudioRig(bool loopback) : server_(serverFromEnvironment()), loopback_(loopback) {
  // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer to
  // a literal.
  char pattern[] = "/tmp/brevalo-rig-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("no temporary directory for the audio rig");
  dir_ = pattern;
  startServer();
}

AudioRig::~AudioRig() {
  if (speakerRecorder_) stopRecordingSpeaker();
  stopServer();
  // With an error code remove_all reports a failure instead of throwing, which a destructor must
  // not do.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string AudioRig::serverAddress() const { return "unix:" + dir_ + "/native"; }

void AudioRig::useInThisProcess() const {
  // The 1 replaces values already set. The change, HOME included, lasts for the rest of the
  // process.
  for (const auto& [name, value] : childEnv()) setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::pair<std::string, std::string>> AudioRig::childEnv() const {
  // The client library looks for its cookie and configuration under HOME:
  // keep it inside the rig.
  return {{"PULSE_SERVER", serverAddress()},
          {"PULSE_RUNTIME_PATH", dir_ + "/run/pulse"},
          {"PULSE_CLIENTCONFIG", dir_ + "/client.conf"},
          {"HOME", dir_ + "/home"},
          {"XDG_CONFIG_HOME", dir_ + "/config"},
          {"XDG_RUNTIME_DIR", dir_ + "/run"}};
}

std::map<std::string, std::string> AudioRig::childEnvMap() const {
  const auto env = childEnv();
  return {env.begin(), env.end()};
}

// Returns at once; the caller has to wait for the pid. A program that cannot be run shows up only
// as exit code 127.
pid_t AudioRig::spawn(const std::vector<std::string>& argv) const {
  const auto env = childEnv();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  return pid;
}

int AudioRig::rig(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"env", "RIG_SERVER=" + server_, "bash", rigScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  return waitExit(spawn(argv));
}

// pactl info has to connect to the server, so exit code 0 means that it answers.
bool AudioRig::serverUp() const { return waitExit(spawn({"pactl", "info"})) == 0; }

void AudioRig::startServer() {
  if (running_) return;
  std::vector<std::string> args{"start", dir_};
  if (loopback_) args.push_back("--loopback");
  // The script's success alone is not enough: running_ is set only once the server has answered
  // too.
  if (rig(args) != 0 || !serverUp()) throw std::runtime_error("audio rig did not start in " + dir_);
  running_ = true;
}

void AudioRig::stopServer() {
  if (!running_) return;
  rig({"stop", dir_});
  running_ = false;
}

void AudioRig::setLoopback(bool on) const {
  if (rig({"loopback", dir_, on ? "on" : "off"}) != 0)
    throw std::runtime_error("audio rig: loopback not switched");
}

void AudioRig::setMicMuted(bool muted) const {
  if (waitExit(spawn({"pactl", "set-source-mute", "@DEFAULT_SOURCE@", muted ? "1" : "0"})) != 0)
    throw std::runtime_error("audio rig: microphone not muted or unmuted");
}

void AudioRig::playIntoMic(const std::string& wav) const { waitFor(startPlayIntoMic(wav)); }

pid_t AudioRig::startPlayIntoMic(const std::string& wav) const {
  return spawn({"paplay", "-d", "micsink", wav});
}

void AudioRig::waitFor(pid_t pid) { waitExit(pid); }

void AudioRig::startRecordingSpeaker(const std::string& wavOut) {
  // Only one pid is kept, so a recording still running is finished first.
  if (speakerRecorder_) stopRecordingSpeaker();
  speakerRecorder_ = spawn({"parec", "--latency-msec=20", "-d", "speaker.monitor", "--format=s16le",
                            "--rate=16000", "--channels=1", "--file-format=wav", wavOut});
}

void AudioRig::stopRecordingSpeaker() {
  if (!speakerRecorder_) return;
  stopRecorder(speakerRecorder_);
  speakerRecorder_ = 0;
}

pid_t AudioRig::startRecordingMic(const std::string& wavOut) const {
  return spawn({"parec", "--latency-msec=20", "--format=s16le", "--rate=16000", "--channels=1",
                "--file-format=wav", wavOut});
}

void AudioRig::stopRecorder(pid_t pid) {
  // parec finishes its WAV header when asked to stop.
  kill(pid, SIGINT);
  // Once the process is gone, the file is complete and can be read.
  waitExit(pid);
}

// Full volume is 1, so white noise of peak 0.001 has an RMS of 0.001/√3, about 0.00058 or -65
// dBFS. The file lasts 120 seconds.
NoiseFloor::NoiseFloor(const AudioRig& rig) : rig_(rig), path_(rig.dir() + "/noise.wav") {
  std::system(
      ("sox -n -r 16000 -c 1 -b 16 " + path_ + " synth 120 whitenoise vol 0.001 2>/dev/null")
          .c_str());
  start();
}

NoiseFloor::~NoiseFloor() { stop(); }

void NoiseFloor::start() { player_ = rig_.startPlayIntoMic(path_); }

void NoiseFloor::stop() {
  // The check matters: kill with pid 0 would signal the test's own process group.
  if (player_ > 0) {
    kill(player_, SIGTERM);
    AudioRig::waitFor(player_);
  }
  player_ = 0;
}

}  // namespace brevalo::test
