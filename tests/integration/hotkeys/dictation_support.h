// What the whole-program dictation tests share: a WAV of what the synthetic transducer reads as words, the
// data home's settings, and the transducer installed as the selected speech model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "asr/model_files.h"
#include "integration/app_process.h"
#include "settings/settings_json.h"
#include "synthetic_speech.h"

namespace murmelo::testing {

// The synthetic transducer's recording of `text` as 16-bit samples, for a WAV file.
inline std::vector<int16_t> transducer_pcm(std::string_view text) {
  std::vector<int16_t> out;
  for (float f : transducer_tones(text)) out.push_back(static_cast<int16_t>(f * 32767.0f));
  return out;
}

// 16 kHz mono 16-bit PCM.
inline void write_wav(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// Writes `settings`, past the first run, as the data home's settings file.
inline void write_settings(const AppHome& home, settings::AppSettings settings) {
  settings.first_run_complete = true;
  std::filesystem::create_directories(home.data_home() / "config");
  std::ofstream(home.data_home() / "config" / "settings.json") << settings::render_settings_json(settings);
}

// Copies the synthetic transducer in as the Parakeet model and selects it.
inline void install_transducer(const AppHome& home, settings::AppSettings& settings) {
  settings.selected_model = settings::AsrModel::ParakeetEn;
  const std::filesystem::path folder =
      home.data_home() / "models" / std::string(asr::folder_name(settings::AsrModel::ParakeetEn));
  std::filesystem::create_directories(folder);
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(MURMELO_ASR_TEST_MODELS_DIR) / "tdt")) {
    std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
  }
}

}  // namespace murmelo::testing
