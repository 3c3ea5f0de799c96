// Runs the Cohere model's download command once, in a process of its own, so that a test can kill it at
// any point or quit it the way the application quits. The data home comes from MURMELO_HOME.
//   model_install_driver <archive url> <archive size>         the command to its end; exit 0 on success
//   model_install_driver <archive url> <archive size> quit    as soon as the extraction has written data,
//                                                             stop it as a quit does and exit at once
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "asr/model_files.h"
#include "catalogue/extract.h"
#include "commands/model_commands.h"
#include "core/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace murmelo;

bool staging_has_data(const fs::path& staging) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->file_size(ec) > 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: model_install_driver <archive url> <archive size> [quit]\n");
    return 2;
  }
  commands::ModelSources sources;
  sources.cohere_archive = {"cohere.tar.bz2", argv[1], std::stoull(argv[2]), std::nullopt};
  commands::AppState state(settings::AppSettings::defaults(), nullptr, nullptr);
  const catalogue::DownloadContext ctx{nullptr, core::CancelFlag()};
  auto install = [&] {
    return commands::download_model(state, ctx, settings::AsrModel::CohereTranscribe, sources,
                                    commands::ModelHooks{});
  };
  if (argc < 4 || std::string_view(argv[3]) != "quit") {
    const core::Result<std::string> r = install();
    if (!r) std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return r ? 0 : 1;
  }

  std::thread([&] { (void)install(); }).detach();
  const fs::path staging =
      catalogue::model_staging_folder(asr::model_folder(settings::AsrModel::CohereTranscribe));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!staging_has_data(staging) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const bool stopped = catalogue::stop_model_extractions(core::Clock::real(), std::chrono::seconds(10));
  std::printf("%s\n", stopped ? "stopped" : "still running");
  std::fflush(stdout);
  ::_exit(0);
}
