/*
 * Keeps what outlives a single utterance and guards each part with its own mutex, so a slow model
 * load does not hold up a stop or a device change. Models and styles are read from disk on demand.
 * Opening an output leaves the playback slot alone; the resulting playback enters it through
 * install_playback, which, like stop_playback_if, asks whether the caller is still the newest
 * under the same lock that guards the slot, so no other utterance can slip in between the answer
 * and the change.
 */
#include "tts/engine.h"

#include <utility>

namespace murmelo::tts {
namespace {

// The error_code overload does not throw on a file system error; such a path counts as absent.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

TtsEngine::TtsEngine(std::filesystem::path models, std::filesystem::path styles,
                     std::shared_ptr<platform::AudioHost> audio)
    : model_folder_(std::move(models)),
      style_folder_(std::move(styles)),
      audio_(std::move(audio)),
      volume_(std::make_shared<std::atomic<float>>(1.0f)) {}

// A stream still playing closes with the engine.
TtsEngine::~TtsEngine() { stop_playback(); }

// Among the styles just the first voice is looked for, so true says nothing about the files of the
// other voices.
bool TtsEngine::tts_bundle_present() const {
  for (std::string_view file : catalogue::kTtsModelFiles) {
    if (!file_exists(model_folder_ / file)) return false;
  }
  return file_exists(voice_style_path(style_folder_, TTS_VOICES[0].name));
}

core::Result<std::shared_ptr<TtsModels>> TtsEngine::load_tts_models() {
  std::lock_guard lock(models_mutex_);
  if (models_) return models_;

  MURMELO_TRY_ASSIGN(std::shared_ptr<TtsModels> models, read_tts_models(model_folder_));
  models_ = std::move(models);
  return models_;
}

// Holds one entry: loading A, B, then A reads the disk three times. Replacing or failing to
// replace it does not disturb callers, since each shares ownership of the style it was given.
core::Result<std::shared_ptr<const VoiceStyle>> TtsEngine::load_voice_style(
    const std::filesystem::path& path) {
  std::lock_guard lock(style_mutex_);
  if (style_cache_ && style_cache_->first == path) return style_cache_->second;
  MURMELO_TRY_ASSIGN(VoiceStyle style, read_voice_style(path));
  auto shared = std::make_shared<const VoiceStyle>(std::move(style));
  style_cache_.emplace(path, shared);
  return std::shared_ptr<const VoiceStyle>(std::move(shared));
}

void TtsEngine::set_output_device(std::optional<std::string> name) {
  std::lock_guard lock(device_mutex_);
  output_device_ = std::move(name);
}

std::optional<std::string> TtsEngine::output_device() const {
  std::lock_guard lock(device_mutex_);
  return output_device_;
}

// The device name is copied and its lock released before the output is opened, so a later change
// of device applies to the next output.
core::Result<OpenedOutput> TtsEngine::open_output(const core::CancelFlag& stop,
                                                  const FinishedFlag& finished) {
  return tts::open_output(*audio_, output_device(), volume_, stop, finished);
}

// `still_newest` runs with the playback lock held, so it must not call back into a method that
// takes this lock; the mutex is not recursive.
bool TtsEngine::install_playback(TtsPlayback playback, const std::function<bool()>& still_newest) {
  std::lock_guard lock(playback_mutex_);
  if (!still_newest()) {
    stop_tts_playback(std::move(playback));
    return false;
  }
  if (playback_) stop_tts_playback(std::move(*playback_));
  playback_ = std::move(playback);
  return true;
}

void TtsEngine::stop_playback() {
  stop_playback_if([] { return true; });
}

bool TtsEngine::stop_playback_if(const std::function<bool()>& still_newest) {
  std::lock_guard lock(playback_mutex_);
  if (!still_newest()) return false;
  if (!playback_) return true;
  TtsPlayback current = std::move(*playback_);
  // Moving from an optional leaves it engaged; without the reset a later call would stop the
  // emptied playback again.
  playback_.reset();
  stop_tts_playback(std::move(current));
  return true;
}

std::shared_ptr<TtsEngine> open_tts_engine(const std::filesystem::path& data_home,
                                           std::shared_ptr<platform::AudioHost> audio) {
  const std::filesystem::path bundle = data_home / "models" / catalogue::kTtsBundleFolder;
  auto engine = std::make_shared<TtsEngine>(bundle / "onnx", bundle / "voice_styles", std::move(audio));
  if (!engine->tts_bundle_present()) return nullptr;
  return engine;
}

}  // namespace murmelo::tts
