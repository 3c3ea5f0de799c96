// The speech-synthesis engine: the voice bundle's folders, the cached model set and voice style, the
// volume, the output device and the current utterance's playback.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalogue/catalogue.h"
#include "core/error.h"
#include "platform/audio_host.h"
#include "tts/bundle_files.h"
#include "tts/models.h"
#include "tts/playback.h"
#include "tts/voices.h"

namespace murmelo::tts {

class TtsEngine {
 public:
  // `models` is the bundle's "onnx" folder, `styles` its "voice_styles" folder.
  TtsEngine(std::filesystem::path models, std::filesystem::path styles,
            std::shared_ptr<platform::AudioHost> audio);
  ~TtsEngine();
  TtsEngine(const TtsEngine&) = delete;
  TtsEngine& operator=(const TtsEngine&) = delete;

  const std::filesystem::path& model_folder() const { return model_folder_; }
  const std::filesystem::path& style_folder() const { return style_folder_; }

  // True when the six model files and the style file of voice M1 exist (existence only).
  bool tts_bundle_present() const;

  // The model set, loaded on the first call that succeeds and kept for the engine's life. A failure keeps
  // nothing; the next call loads again. Concurrent callers wait for one load and share its result.
  core::Result<std::shared_ptr<TtsModels>> load_tts_models();

  // The style at `path`, cached: the last style loaded is kept and handed out again for the same path.
  core::Result<std::shared_ptr<const VoiceStyle>> load_voice_style(const std::filesystem::path& path);

  // The volume every output of this engine plays at, applied at once to a stream still playing.
  const VolumeCell& volume() const { return volume_; }
  void set_volume(float volume) { volume_->store(volume, std::memory_order_relaxed); }

  void set_output_device(std::optional<std::string> name);
  std::optional<std::string> output_device() const;

  // Opens and starts an output for a new utterance on the engine's output device.
  core::Result<OpenedOutput> open_output(const core::CancelFlag& stop, const FinishedFlag& finished);

  // Makes `playback` the current one when `still_newest` (asked under the playback lock) holds; otherwise
  // stops it, since a newer utterance or a stop came while it was being opened. A playback still in the
  // slot is stopped, so its synthesis run ends rather than waiting on a stream nobody drains. Returns
  // whether it was installed.
  bool install_playback(TtsPlayback playback, const std::function<bool()>& still_newest);

  // Stops the current utterance's output, if any: stop flag set, queue emptied, stream closed (waiting for
  // its thread) while the playback lock is held. Never fails.
  void stop_playback();

  // As stop_playback, when `still_newest` (asked under the playback lock) holds: an utterance that a newer
  // one has overtaken leaves the newer one's output alone. Returns whether it held.
  bool stop_playback_if(const std::function<bool()>& still_newest);

 private:
  const std::filesystem::path model_folder_;
  const std::filesystem::path style_folder_;
  const std::shared_ptr<platform::AudioHost> audio_;
  const VolumeCell volume_;

  std::mutex models_mutex_;
  std::shared_ptr<TtsModels> models_;

  std::mutex style_mutex_;
  std::optional<std::pair<std::filesystem::path, std::shared_ptr<const VoiceStyle>>> style_cache_;

  std::mutex playback_mutex_;
  std::optional<TtsPlayback> playback_;

  mutable std::mutex device_mutex_;
  std::optional<std::string> output_device_;
};

// The engine of the bundle under `data_home`/models/supertonic-3, or nullptr when the bundle is incomplete.
std::shared_ptr<TtsEngine> open_tts_engine(const std::filesystem::path& data_home,
                                           std::shared_ptr<platform::AudioHost> audio);

}  // namespace murmelo::tts
