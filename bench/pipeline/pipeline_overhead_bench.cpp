// The pipeline's own cost from key release to the text handed to the injector, with an engine that
// answers at once, beside a decode of the same recording by the synthetic transducer in the same run.
// Reported per iteration: overhead_us (the pipeline), decode_us (the model), and overhead_pct, the first as a
// share of the second. The timed figure is the pipeline's. The whole way from the key release to the text in
// a real window, with the desktop's injection, is measured by dictation_latency.py beside this file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "asr/backend.h"
#include "history/history.h"
#include "pipeline/capture_job.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host_fake.h"
#include "settings/data_dir.h"
#include "synthetic_speech.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

using testing::transducer_tones;

class InstantEngine final : public asr::AsrBackend {
 public:
  asr::AsrFuture<core::Result<std::string>> transcribe(asr::TranscribeRequest) override {
    return asr::AsrFuture<core::Result<std::string>>::ready(std::string("hello bob"));
  }
  bool is_ready() override { return true; }
  std::string_view name() const override { return "parakeet-tdt"; }
  asr::AsrFuture<core::Status> warm_up() override {
    return asr::AsrFuture<core::Status>::ready(core::Status());
  }
};

class TimingInjector final : public pipeline::Injector {
 public:
  core::Status inject_text(const std::string&, const std::optional<hotkeys::FocusedApp>&) override {
    handed_at = Steady::now();
    return {};
  }
  core::Status copy_to_clipboard(const std::string&) override { return {}; }
  std::optional<std::string> last_clipboard_write() override { return std::nullopt; }
  Steady::time_point handed_at;
};

class StillFocus final : public platform::FocusedWindowSource {
 public:
  platform::FocusedWindow read() override { return {"Editor", "notes", "/usr/bin/editor", 1}; }
};

void BM_KeyReleaseToInjectorVsDecode(benchmark::State& state) {
  const char* models = std::getenv("MURMELO_BENCH_ASR_MODELS");
  const fs::path model_dir = models != nullptr ? fs::path(models) : fs::path(MURMELO_BENCH_ASR_MODELS_DIR);
  const fs::path home = fs::temp_directory_path() / "murmelo-bench-pipeline";
  fs::remove_all(home);
  setenv("MURMELO_HOME", home.c_str(), 1);
  (void)settings::ensure_data_dirs();
  const fs::path folder = home / "models" / asr::folder_name(settings::AsrModel::ParakeetEn);
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(model_dir / "tdt")) {
    fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  asr::AsrBackendHandle model = asr::load_backend(settings::AsrModel::ParakeetEn, {});
  if (!model->warm_up().take().ok()) {
    state.SkipWithError("the synthetic model did not load");
    return;
  }

  auto host = std::make_shared<platform::FakeAudioHost>();
  platform::FakeDeviceSetup mic;
  mic.name = "Mic";
  mic.config = {1, 16000, platform::SampleFormat::F32};
  host->set_default_input(mic);
  std::shared_ptr<history::HistoryStore> store = history::open().value();
  auto injector = std::make_shared<TimingInjector>();
  pipeline::PipelineServices services;
  const bool with_history = state.range(0) != 0;
  services.settings = [with_history] {
    settings::AppSettings s = settings::AppSettings::defaults();
    s.llm_runtime = settings::LlmRuntime::Disabled;
    s.history_enabled = with_history;
    return s;
  };
  services.history = [store, with_history] { return with_history ? store : nullptr; };
  services.focus = std::make_shared<StillFocus>();
  services.injector = injector;
  services.clear_engaged_toggle = [] {};
  auto pipeline =
      std::make_shared<pipeline::Pipeline>(std::make_shared<audio::AudioRecorder>(host, core::Clock::real()),
                                           std::make_shared<InstantEngine>(), nullptr, services);
  std::optional<pipeline::JobReceiver> jobs = pipeline->take_job_receiver();
  const std::vector<float> tones = transducer_tones("hello bob");

  double overhead_us = 0;
  double decode_us = 0;
  for (auto _ : state) {
    if (!pipeline->begin_capture(pipeline::CaptureMode::Dictation, false).ok()) {
      state.SkipWithError("capture did not start");
      return;
    }
    host->last_stream()->deliver_f32(tones);
    const Steady::time_point released = Steady::now();
    (void)pipeline->finish_capture();
    auto job = jobs->try_recv();
    pipeline::run_job_guarded(pipeline->job_services(), std::move(job).value());
    const double pipeline_us =
        std::chrono::duration<double, std::micro>(injector->handed_at - released).count();
    state.SetIterationTime(pipeline_us / 1e6);
    overhead_us += pipeline_us;

    const Steady::time_point start = Steady::now();
    auto text = model->transcribe(asr::TranscribeRequest{tones, std::nullopt, 16000, false}).take();
    decode_us += std::chrono::duration<double, std::micro>(Steady::now() - start).count();
    benchmark::DoNotOptimize(text);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["overhead_us"] = overhead_us / n;
  state.counters["decode_us"] = decode_us / n;
  state.counters["overhead_pct"] = decode_us > 0 ? 100.0 * overhead_us / decode_us : 0.0;
  pipeline->close_job_channel();
  fs::remove_all(home);
}
// Argument: 1 with the history writes (a pending row and its update, each a committed SQLite transaction),
// 0 without them, which leaves the pipeline's own work.
BENCHMARK(BM_KeyReleaseToInjectorVsDecode)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

}  // namespace
}  // namespace murmelo
