// The model commands: downloading a speech model (selecting it once its files are in place) or the voice
// bundle, deleting either, and whether a speech model's files are present. Downloads go through the one
// resumable downloader; the Cohere model comes as one archive that is extracted into its folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/download.h"
#include "catalogue/extract.h"
#include "commands/app_state.h"
#include "core/error.h"
#include "core/pool.h"
#include "net/http_client.h"
#include "settings/asr_model.h"

namespace murmelo::pipeline {
class Pipeline;
}

namespace murmelo::commands {

inline constexpr char kDeleteModelFailed[] = "delete model dir failed";
inline constexpr char kDeleteTtsFailed[] = "delete TTS dir failed";

// Where the files come from: the catalogue, unless a test serves its own rows. Rows borrow their texts.
struct ModelSources {
  std::function<std::vector<catalogue::ModelFileSpec>(settings::AsrModel)> files;
  std::vector<catalogue::ModelFileSpec> tts_files;
  catalogue::ModelFileSpec cohere_archive;
  // Where release listings are read from, for rows whose digest their release lists (empty: nowhere).
  std::string release_api;
  // Stalled transfers end with an error instead of holding the download forever.
  net::TransferLimits limits;
};
ModelSources catalogue_sources();

// What the model commands do to the running services.
struct ModelHooks {
  // Loads the engine of the selected model (or the placeholder when its files are gone).
  std::function<void(const std::shared_ptr<pipeline::Pipeline>&)> reload_asr;
  // Opens the voice engine of the bundle on disk and hands it to the pipeline.
  std::function<void(const std::shared_ptr<pipeline::Pipeline>&)> install_tts_engine;
  // Where folders are made, removed and archives unpacked.
  core::BlockingPool* blocking = &core::runtime::blocking();
  // How an extraction learns the free space it may fill.
  catalogue::FreeBytes free_bytes = catalogue::file_system_free_bytes;
};
// reload_asr = the pipeline's engine reload in the background; no voice engine hook.
ModelHooks default_model_hooks();

// The model folder's path once every file is in place and the model is selected and saved.
core::Result<std::string> download_model(AppState& state, const catalogue::DownloadContext& ctx,
                                         settings::AsrModel model, const ModelSources& sources,
                                         const ModelHooks& hooks);

// true once all sixteen bundle files are in place (and the engine handed to the pipeline, if any).
core::Result<bool> download_tts_model(AppState& state, const catalogue::DownloadContext& ctx,
                                      const ModelSources& sources, const ModelHooks& hooks);

// Removes the model's folder (and for Cohere its archive and staging folder beside it). For the selected
// model the settings lose ModelDownloaded and the engine is reloaded; a removal that fails part-way still
// does both, and is reported as the error it is.
core::Status delete_model(AppState& state, settings::AsrModel model, const ModelHooks& hooks);

core::Status delete_tts_model(core::BlockingPool& pool = core::runtime::blocking());

// The model's folder and every one of its files are present (Cohere: its four extracted files, in a folder
// sealed as a whole extraction).
bool is_model_downloaded(settings::AsrModel model);

// The `model` argument as the settings read it: the five names exactly; older and unknown names are the
// default model, with a log line.
settings::AsrModel model_from_argument(std::string_view name);

}  // namespace murmelo::commands
