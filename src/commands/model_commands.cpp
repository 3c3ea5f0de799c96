/*
 * Installs, removes and checks the speech models and the voice bundle on disk, and keeps the
 * settings and the running pipeline in step with them. A model download claims its folder, fetches
 * either one archive to unpack or a row of separate files, and only then changes the settings and
 * asks for a reload. Deletion goes the other way: files first, then the settings flag, then the
 * reload. Folder creation, removal and unpacking run as pool tasks that the caller waits for,
 * while the downloads are called directly on its own thread.
 */
#include "commands/model_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "asr/model_files.h"
#include "catalogue/extract.h"
#include "catalogue/published_digest.h"
#include "commands/map_join_error.h"
#include "commands/settings_writer.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "pipeline/pipeline.h"
#include "settings/data_dir.h"

namespace murmelo::commands {
namespace {

namespace fs = std::filesystem;

constexpr char kCommandsTarget[] = "murmelo_lib::commands";
constexpr char kSettingsTarget[] = "murmelo_lib::settings";
constexpr char kClientLabel[] = "http client";
// Serves both as the cancel entry's name and as the key of the download jobs, so the two must stay
// equal.
constexpr char kTtsKey[] = "TtsSupertonic";
constexpr char kCohereSubject[] = "the Cohere speech model";
constexpr char kTtsSubject[] = "the voice files";

// Does not throw: a path that cannot be examined, for instance for lack of permission, reads as
// absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Looks at the path itself and does not follow it: a symbolic link to a directory is no folder
// here, so a recursive removal is not started on one.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

template <class T, class F>
core::Result<T> run_blocking(core::BlockingPool& pool, F&& fn) {
  return map_join_error<T>(pool.spawn(std::forward<F>(fn)).wait());
}

core::Status create_folder(core::BlockingPool& pool, const fs::path& p) {
  core::Result<bool> made = run_blocking<bool>(pool, [p]() -> core::Result<bool> {
    MURMELO_TRY_STATUS(core::mkdir_all(p));
    return true;
  });
  if (!made) return std::move(made).error();
  return {};
}

// Releases a command's claim on a model folder however the command ends.
struct FolderClaim {
  // Construct it only after `inflight_path_insert` succeeded for the same folder. The destructor
  // removes the entry unconditionally, so a claim made after a refused insert would release the
  // one another command holds.
  explicit FolderClaim(fs::path f) : folder(std::move(f)) {}
  fs::path folder;
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  ~FolderClaim() { catalogue::inflight_path_remove(folder); }
};

core::Result<net::HttpClient> make_client(const ModelSources& sources) {
  core::Result<net::HttpClient> client = net::HttpClient::build(sources.limits, "");
  if (!client) return std::move(client).error().context(kClientLabel);
  return client;
}

// Removes `path` and everything in it. A missing path is success.
core::Status remove_tree(core::BlockingPool& pool, const fs::path& path) {
  // A failure may come after part of the tree is already gone, so callers must not take an error
  // to mean that nothing changed.
  core::Result<bool> removed = run_blocking<bool>(pool, [path]() -> core::Result<bool> {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return core::Error::from_os(ec.value()).context(fmt::format("remove {}", core::path_text(path)));
    return true;
  });
  if (!removed) return std::move(removed).error();
  return {};
}

fs::path models_folder() { return settings::data_dir() / "models"; }

// The Cohere archive lies beside the model folder, as its own temporary name.
fs::path cohere_archive_path(const fs::path& folder) {
  // A folder `models/abc` gives `models/abc.tar.bz2.part`: the suffix is appended to the whole
  // name, so a dot within it is kept.
  return folder.parent_path() / (folder.filename().string() + ".tar.bz2.part");
}

// Removes what an interrupted install may leave beside a complete folder: the staging folder and the
// archive.
void remove_cohere_leftovers(const fs::path& folder) {
  // Errors are dropped on purpose: the model is complete without this cleanup, and a leftover that
  // cannot be removed must not fail the command.
  std::error_code ec;
  fs::remove(cohere_archive_path(folder), ec);
  if (is_folder(catalogue::model_staging_folder(folder)))
    fs::remove_all(catalogue::model_staging_folder(folder), ec);
}

// The row with the digest it is checked against: its own, else the one its host lists (kept in `digest`,
// which the row then borrows).
core::Result<catalogue::ModelFileSpec> verified_row(net::HttpClient& client, catalogue::ModelFileSpec row,
                                                    const ModelSources& sources, std::string_view subject,
                                                    const core::CancelFlag& cancel, std::string& digest) {
  MURMELO_TRY_ASSIGN(std::optional<std::string> listed,
                     catalogue::listed_sha256(client, row, sources.release_api, subject, cancel));
  // With no listed digest the row goes back unchanged. Otherwise its `sha256` points into the
  // caller's `digest`, which must stay alive and unmodified for as long as the row is used.
  if (listed) {
    digest = std::move(*listed);
    row.sha256 = digest;
  }
  return row;
}

core::Status download_cohere(const fs::path& folder, const catalogue::DownloadContext& ctx,
                             const ModelSources& sources, const ModelHooks& hooks) {
  core::BlockingPool& pool = *hooks.blocking;
  // A complete folder needs no network at all: this returns before a client is built or a digest
  // is looked up.
  if (asr::cohere_folder_complete(folder)) {
    remove_cohere_leftovers(folder);
    return {};
  }
  // The folder itself appears only once its extraction is whole; the archive and the staging folder lie
  // beside it.
  MURMELO_TRY_STATUS(create_folder(pool, folder.parent_path()));
  const fs::path archive = cohere_archive_path(folder);
  MURMELO_TRY_ASSIGN(net::HttpClient client, make_client(sources));
  // Declared outside the lookup because `row` may borrow its text until the download has finished.
  std::string digest;
  MURMELO_TRY_ASSIGN(const catalogue::ModelFileSpec row, verified_row(client, sources.cohere_archive, sources,
                                                                      kCohereSubject, ctx.cancel, digest));
  uint64_t overall_done = 0;
  // One file of one, so the overall total is simply the archive's own size.
  catalogue::DownloadJob job{catalogue::kCohereKey, archive, "download", 1, 1, row.size, &ctx, &client, row,
                             &overall_done};
  MURMELO_TRY_STATUS(catalogue::download_file(job));

  // Bounded by what arrived as well as by what the row expects: a small archive cannot fill the disk.
  struct stat st {};
  // A file that cannot be examined counts as 0 bytes received.
  const uint64_t received = ::stat(archive.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t ceiling =
      catalogue::unpack_ceiling(row.size, received, catalogue::kModelArchiveUnpackFactor);
  // The estimate is capped so that it never exceeds the ceiling: with an estimate of 4 GB and a
  // ceiling of 3 GB, 3 GB is passed.
  const catalogue::UnpackLimits limits(ceiling, std::min(catalogue::kCohereUnpackedEstimate, ceiling),
                                       hooks.free_bytes);
  // The outcome is not a plain result, so `map_join_error` does not fit. A task that failed to
  // finish is reported first, and the archive then stays on disk because nothing has shown it to
  // be at fault.
  auto joined = pool.spawn([archive, folder, ctx, limits] {
                      return catalogue::install_model_archive(archive, folder, ctx, limits);
                    })
                    .wait();
  if (!joined) return core::Error(joined.error().to_string()).context("cohere extract join");
  catalogue::ExtractOutcome outcome = std::move(joined).value();
  if (!outcome.status) {
    // An archive that cannot be read would fail every later attempt: fetch it afresh next time. A failure
    // writing the folder (a full disk among them) keeps it, so the next attempt needs no new transfer.
    if (outcome.archive_at_fault) {
      std::error_code ec;
      fs::remove(archive, ec);
    }
    return std::move(outcome.status).error();
  }
  // The archive goes before the final check, so if expected files turn out to be missing, the next
  // attempt does not reuse it. Failing to remove it does not fail the install.
  std::error_code ec;
  fs::remove(archive, ec);
  if (!asr::cohere_bundle_ready(asr::cohere_files(folder))) {
    return core::Error("Cohere bundle extracted but missing expected files at " + core::path_text(folder));
  }
  return {};
}

core::Status download_rows(const fs::path& folder, settings::AsrModel model,
                           const catalogue::DownloadContext& ctx, const ModelSources& sources,
                           core::BlockingPool& pool) {
  MURMELO_TRY_STATUS(create_folder(pool, folder));
  const std::vector<catalogue::ModelFileSpec> rows = sources.files(model);
  // The total includes files already on disk, because the loop counts those as done. With sizes
  // 10, 20 and 70 and the first one present, progress starts at 10 of 100. Sums stop at the type's
  // maximum instead of wrapping.
  uint64_t overall_total = 0;
  for (const catalogue::ModelFileSpec& row : rows)
    overall_total = core::saturating_add(overall_total, row.size);
  MURMELO_TRY_ASSIGN(net::HttpClient client, make_client(sources));
  uint64_t overall_done = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const fs::path destination = folder / std::string(rows[i].name);
    // Existence alone decides here; neither size nor digest is compared.
    if (present(destination)) {
      overall_done = core::saturating_add(overall_done, rows[i].size);
      continue;
    }
    // The position counts skipped files too: with the first of three present, the first transfer
    // is number 2 of 3.
    catalogue::DownloadJob job{std::string(settings::asr_model_name(model)),
                               destination,
                               "",
                               i + 1,
                               rows.size(),
                               overall_total,
                               &ctx,
                               &client,
                               rows[i],
                               &overall_done};
    // The first failure ends the loop. Files finished before it stay, so a repeated call skips
    // them and goes on from there.
    MURMELO_TRY_STATUS(catalogue::download_file(job));
  }
  return {};
}

}  // namespace

ModelSources catalogue_sources() {
  ModelSources s;
  // A function and not a list, since the rows depend on the model. It returns owned copies of the
  // rows.
  s.files = [](settings::AsrModel m) {
    const auto rows = catalogue::catalogue_files(m);
    return std::vector<catalogue::ModelFileSpec>(rows.begin(), rows.end());
  };
  // Voice rows are converted to the model row type so that both kinds of download can use the same
  // job and digest lookup.
  for (const catalogue::TtsFileSpec& row : catalogue::tts_files())
    s.tts_files.push_back(catalogue::to_model_file_spec(row));
  s.cohere_archive = catalogue::cohere_archive_spec();
  s.release_api = catalogue::release_api_origin();
  return s;
}

ModelHooks default_model_hooks() {
  ModelHooks hooks;
  // The reload is started and its handle given up, so the command answers without waiting for the
  // backend.
  hooks.reload_asr = [](const std::shared_ptr<pipeline::Pipeline>& p) {
    pipeline::reload_asr_backend(p).abandon();
  };
  return hooks;
}

// Cannot fail: a current name wins, and everything else ends at the default. "Tiny" is logged as a
// migration and "Foo" as a warning, yet both give ParakeetEn.
settings::AsrModel model_from_argument(std::string_view name) {
  if (const std::optional<settings::AsrModel> m = settings::asr_model_from_name(name)) return *m;
  constexpr std::string_view kLegacy[] = {"Tiny", "Base", "Small", "Medium", "WhisperBase"};
  if (std::find(std::begin(kLegacy), std::end(kLegacy), name) != std::end(kLegacy)) {
    core::log::info(kSettingsTarget, fmt::format("migrating legacy ASR model `{}` -> default", name));
  } else {
    core::log::warn(kSettingsTarget, fmt::format("unknown AsrModel `{}`; using default", name));
  }
  return settings::AsrModel::ParakeetEn;
}

// Returns the folder's path as text. The order matters: claim, download, settings, reload. Any
// early return drops the cancel entry first and the claim last, so the folder stays claimed until
// the command has nothing left to do.
core::Result<std::string> download_model(AppState& state, const catalogue::DownloadContext& ctx,
                                         settings::AsrModel model, const ModelSources& sources,
                                         const ModelHooks& hooks) {
  const fs::path folder = asr::model_folder(model);
  // One command per model at a time: two Cohere commands would otherwise extract into one folder at once.
  if (!catalogue::inflight_path_insert(folder))
    return core::Error(std::string(catalogue::kDownloadRunningText));
  const FolderClaim claim{folder};
  const catalogue::DownloadCancelEntry cancel_entry(settings::asr_model_name(model), ctx.cancel);

  if (model == settings::AsrModel::CohereTranscribe) {
    MURMELO_TRY_STATUS(download_cohere(folder, ctx, sources, hooks));
  } else {
    MURMELO_TRY_STATUS(download_rows(folder, model, ctx, sources, *hooks.blocking));
  }

  // Reached only with the files in place, so a failed or cancelled download leaves the earlier
  // selection as it was. If this change fails, the files stay but no reload is asked for.
  MURMELO_TRY_STATUS(change_settings(state, [model](settings::AppSettings& s) {
    s.selected_model = model;
    s.model_downloaded = true;
    return true;
  }));
  // Without a pipeline or a hook the reload is skipped and the command still succeeds.
  if (const std::shared_ptr<pipeline::Pipeline> pipeline = state.pipeline(); pipeline && hooks.reload_asr) {
    hooks.reload_asr(pipeline);
  }
  return core::path_text(folder);
}

core::Result<bool> download_tts_model(AppState& state, const catalogue::DownloadContext& ctx,
                                      const ModelSources& sources, const ModelHooks& hooks) {
  const fs::path bundle = models_folder() / std::string(catalogue::kTtsBundleFolder);
  const catalogue::DownloadCancelEntry cancel_entry(kTtsKey, ctx.cancel);
  // Every file of the bundle, not only those the engine opens first: a voice missing from disk would
  // otherwise only show when the user picks it. The voice rows carry exact sizes, so a truncated file is
  // fetched again.
  auto in_place = [&](const catalogue::ModelFileSpec& row) {
    return catalogue::download_in_place(bundle / std::string(row.name), row);
  };
  // Evaluated afresh at each call, once to decide whether to download and once to confirm the
  // result. An empty list counts as complete, so nothing is fetched for it.
  auto complete = [&] { return std::all_of(sources.tts_files.begin(), sources.tts_files.end(), in_place); };
  if (!complete()) {
    MURMELO_TRY_STATUS(create_folder(*hooks.blocking, bundle / "onnx"));
    MURMELO_TRY_STATUS(create_folder(*hooks.blocking, bundle / "voice_styles"));
    MURMELO_TRY_ASSIGN(net::HttpClient client, make_client(sources));
    uint64_t overall_total = 0;
    for (const catalogue::ModelFileSpec& row : sources.tts_files)
      overall_total = core::saturating_add(overall_total, row.size);
    uint64_t overall_done = 0;
    const size_t total = sources.tts_files.size();
    for (size_t i = 0; i < total; ++i) {
      const catalogue::ModelFileSpec& row = sources.tts_files[i];
      const fs::path destination = bundle / std::string(row.name);
      // Checked file by file, so if one voice of a bundle is missing or truncated only that one is
      // transferred; the others just add their size to the progress.
      if (in_place(row)) {
        overall_done = core::saturating_add(overall_done, row.size);
        continue;
      }
      // A new text for each row: `checked` may borrow it until this row's download returns.
      std::string digest;
      MURMELO_TRY_ASSIGN(const catalogue::ModelFileSpec checked,
                         verified_row(client, row, sources, kTtsSubject, ctx.cancel, digest));
      catalogue::DownloadJob job{kTtsKey,       destination, "",      i + 1,   total,
                                 overall_total, &ctx,        &client, checked, &overall_done};
      MURMELO_TRY_STATUS(catalogue::download_file(job));
    }
    if (!complete()) {
      return core::Error("Supertonic bundle downloaded but missing expected files at " +
                         core::path_text(bundle));
    }
  }
  // Runs also when the bundle was complete from the start, so calling the command again installs
  // the engine without any transfer.
  if (const std::shared_ptr<pipeline::Pipeline> pipeline = state.pipeline();
      pipeline && hooks.install_tts_engine) {
    hooks.install_tts_engine(pipeline);
  }
  return true;
}

core::Status delete_model(AppState& state, settings::AsrModel model, const ModelHooks& hooks) {
  const fs::path folder = asr::model_folder(model);
  // Starts as success, so a model without a folder still goes through the settings and reload
  // steps below.
  core::Status removal;
  if (is_folder(folder)) {
    removal = remove_tree(*hooks.blocking, folder);
    if (removal)
      core::log::info(kCommandsTarget,
                      fmt::format("deleted model dir for {}", settings::asr_model_name(model)));
  }
  // Skipped when the folder's removal failed, so that the first error is the one reported.
  if (removal && model == settings::AsrModel::CohereTranscribe) {
    const fs::path archive = cohere_archive_path(folder);
    std::error_code ec;
    // `remove` returns false both for a missing file and for a failure; only the error code tells
    // them apart, and a missing archive is fine.
    if (!fs::remove(archive, ec) && ec) {
      removal = core::Error::from_os(ec.value()).context(fmt::format("remove {}", core::path_text(archive)));
    }
    if (removal && is_folder(catalogue::model_staging_folder(folder))) {
      removal = remove_tree(*hooks.blocking, catalogue::model_staging_folder(folder));
    }
  }
  // A removal that failed part-way may still have taken files the selected model needs.
  if (!removal && asr::bundle_installed(model)) return std::move(removal).error().context(kDeleteModelFailed);

  MURMELO_TRY_STATUS(change_settings(state, [model](settings::AppSettings& s) {
    // Returning false reports no change. Deleting A while B is selected leaves the flag alone,
    // since it describes B. When A itself is selected it stays selected, only marked as not
    // downloaded.
    if (s.selected_model != model) return false;
    s.model_downloaded = false;
    return true;
  }));
  // Read again after the change, so the reload follows the selection as it stands now.
  if (state.settings().selected_model == model) {
    if (const std::shared_ptr<pipeline::Pipeline> pipeline = state.pipeline(); pipeline && hooks.reload_asr) {
      hooks.reload_asr(pipeline);
    }
  }
  if (!removal) return std::move(removal).error().context(kDeleteModelFailed);
  return {};
}

core::Status delete_tts_model(core::BlockingPool& pool) {
  const fs::path bundle = models_folder() / std::string(catalogue::kTtsBundleFolder);
  // Nothing to delete is success, so repeated calls are harmless.
  if (!is_folder(bundle)) return {};
  if (core::Status removed = remove_tree(pool, bundle); !removed)
    return std::move(removed).error().context(kDeleteTtsFailed);
  core::log::info(kCommandsTarget, "deleted TTS bundle dir");
  return {};
}

// The Cohere model arrives as an archive, so its unpacked bundle is checked instead of catalogue
// rows. For the others one missing row is enough for false, and a file counts by existing,
// whatever its size.
bool is_model_downloaded(settings::AsrModel model) {
  if (model == settings::AsrModel::CohereTranscribe) return asr::bundle_installed(model);
  const fs::path folder = asr::model_folder(model);
  std::error_code ec;
  // Unlike `is_folder`, this follows symbolic links, so a linked model directory is accepted.
  if (!fs::is_directory(folder, ec)) return false;
  for (const catalogue::ModelFileSpec& row : catalogue::catalogue_files(model)) {
    if (!present(folder / std::string(row.name))) return false;
  }
  return true;
}

}  // namespace murmelo::commands
