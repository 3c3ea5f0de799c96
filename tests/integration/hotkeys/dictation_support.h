// What the whole-program dictation tests share: a recording the synthetic transducer reads as words, the
// data home's settings, and the transducer installed as the selected speech model.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string_view>
#include <vector>

#include "asr/model_files.h"
#include "integration/app_process.h"
#include "settings/settings_json.h"

namespace murmelo::testing {

// The transducer reads the loudest group of mel bins: 50 ms of a letter's tone, then 100 ms of silence.
inline std::vector<int16_t> transducer_tones(std::string_view text) {
  static const std::string_view letters = " abcdefghijklmnopqrs";
  static const double hz[] = {100,  200,  380,  510,  660,  830,  975,  1140, 1330, 1550,
                              1800, 2100, 2450, 2860, 3340, 3900, 4550, 5300, 5950, 6900};
  std::vector<int16_t> out(4800, 0);
  for (char c : text) {
    const double f = hz[letters.find(c)];
    for (int i = 0; i < 800; ++i) {
      out.push_back(static_cast<int16_t>(16000 * std::sin(2 * std::numbers::pi * f * i / 16000)));
    }
    out.insert(out.end(), 1600, 0);
  }
  out.insert(out.end(), 4800, 0);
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
