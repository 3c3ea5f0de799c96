// Read-aloud on the synthetic voice bundle the tests generate: characters per second of a whole utterance,
// the time to the first queued audio, and how much of it is our own work (text preparation, chunking, the
// noise, trimming, rate conversion, the queue and the playback handler) rather than the model's. The
// yardstick in the same run is the bare ONNX Runtime C API running the same four stages on inputs made
// beforehand; the share outside the runtime is 1 − runtime / ours.
#ifdef MURMELO_TTS_TEST_BUNDLE_DIR

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/clock.h"
#include "tts/bundle_files.h"
#include "tts/chunking.h"
#include "tts/inference.h"
#include "tts/models.h"
#include "tts/onnx.h"
#include "tts/playback.h"
#include "tts/synthesis.h"
#include "tts/text_prep.h"

namespace murmelo::tts {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

const fs::path kBundle = MURMELO_TTS_TEST_BUNDLE_DIR;
constexpr int32_t kDeviceRate = 48000;

// Twenty short paragraphs of ordinary prose (each under five seconds of the fixture's audio, so the run
// never waits for room while the playback handler drains it chunk by chunk).
std::string prose() {
  static const char* const kLines[] = {
      "The morning train was late again, so we walked along the river to the old market.",
      "Dr. Smith said the results looked fine, e.g., nothing unusual in the second sample.",
      "Prices rose by 3.5% this quarter; the board expects a calmer year ahead of us all.",
      "She wrote \u201Cthank you\u201D on the card \u2014 twice, to be sure \u2014 and mailed it at noon.",
  };
  std::string text;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) text += "\n\n";
    text += kLines[i % 4];
  }
  return text;
}

struct Loaded {
  std::shared_ptr<TtsModels> models;
  VoiceStyle style;
};

const Loaded& loaded() {
  static const Loaded l{read_tts_models(kBundle / "onnx").value(),
                        read_voice_style(kBundle / "voice_styles" / "M1.json").value()};
  return l;
}

// The playback handler taking everything queued, 10 ms of stereo at a time, as a device would.
void drain(const FillContext& ctx, std::vector<float>& buffer) {
  for (;;) {
    {
      std::lock_guard lock(ctx.player->mutex);
      if (ctx.player->samples.empty()) return;
    }
    fill_output_f32(ctx, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}

// Our whole path for `text` (or only its first chunk), timed.
Seconds ours(const std::string& text, bool first_chunk_only) {
  const Loaded& l = loaded();
  FillContext ctx;
  ctx.player = std::make_shared<TtsPlayer>();
  ctx.finished = std::make_shared<std::atomic<bool>>(false);
  ctx.volume = std::make_shared<std::atomic<float>>(1.0f);
  ctx.channels = 2;
  std::vector<float> buffer(2 * kDeviceRate / 100);
  core::CancelFlag stop;

  const auto start = std::chrono::steady_clock::now();
  std::lock_guard models_lock(l.models->inference);
  const ChunkSynthesizer synthesize = [&](std::string_view chunk) {
    drain(ctx, buffer);
    core::Result<ChunkAudio> audio = synthesize_chunk(*l.models, chunk, "en", l.style, 1.0f, stop);
    if (first_chunk_only) stop.cancel();
    return audio;
  };
  run_chunks(text, "en", core::Clock::real().now(), l.models->sample_rate, kDeviceRate, stop, *ctx.player,
             synthesize, core::Clock::real());
  core::CancelFlag playing;  // the utterance's own stop flag stays clear while the queue plays out
  ctx.stop = playing;
  drain(ctx, buffer);
  return std::chrono::steady_clock::now() - start;
}

// The bare runtime: raw sessions with the same options, inputs made beforehand, outputs chained straight
// from one step to the next.
class BareStages {
 public:
  BareStages() : api_(onnx::api().value()) {
    OrtSessionOptions* options = nullptr;
    check(api_->CreateSessionOptions(&options));
    check(api_->SessionOptionsSetEpSelectionPolicy(options, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
    for (const char* name :
         {"duration_predictor.onnx", "text_encoder.onnx", "vector_estimator.onnx", "vocoder.onnx"}) {
      OrtSession* session = nullptr;
      check(api_->CreateSession(onnx::environment(), (kBundle / "onnx" / name).c_str(), options, &session));
      sessions_.push_back(session);
    }
    api_->ReleaseSessionOptions(options);
    check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
  }
  ~BareStages() {
    for (OrtSession* s : sessions_) api_->ReleaseSession(s);
    api_->ReleaseMemoryInfo(memory_);
  }

  // The inputs of one chunk, as our path would make them.
  struct Chunk {
    std::vector<int64_t> ids;
    std::vector<float> mask;
    NoisyLatent latent;
    std::vector<OrtValue*> values;  // ids, mask, style_dp, style_ttl, noisy_latent, latent_mask, steps
    std::vector<float> steps;
  };

  std::unique_ptr<Chunk> prepare(std::string_view text, const Loaded& l) {
    auto c = std::make_unique<Chunk>();
    c->ids = text_to_ids(preprocess_text(text, "en"), l.models->char_index);
    c->mask.assign(c->ids.size(), 1.0f);
    const float seconds = static_cast<float>(c->ids.size()) * 0.05f;  // what the fixture predicts
    const auto& cfg = l.models->config;
    c->latent =
        sample_noisy_latent(std::vector<float>{seconds}, cfg.ae.sample_rate, cfg.ae.base_chunk_size,
                            cfg.ttl.chunk_compress_factor, cfg.ttl.latent_dim, thread_noise_generator());
    c->steps = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    const auto n = static_cast<int64_t>(c->ids.size());
    c->values.push_back(
        tensor(c->ids.data(), c->ids.size() * sizeof(int64_t), {1, n}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
    c->values.push_back(f32(c->mask, {1, 1, n}));
    c->values.push_back(f32(l.style.style_dp));
    c->values.push_back(f32(l.style.style_ttl));
    c->values.push_back(f32(c->latent.noisy_latent));
    c->values.push_back(f32(c->latent.latent_mask));
    for (float& step : c->steps) c->values.push_back(f32(std::span<float>(&step, 1), {1}));
    return c;
  }

  void release(Chunk& c) {
    for (OrtValue* v : c.values) api_->ReleaseValue(v);
  }

  // The four stages of one chunk; only runtime calls.
  void run(const Chunk& c) {
    const auto& v = c.values;
    OrtValue* duration = run_one(0, {"text_ids", "style_dp", "text_mask"}, {v[0], v[2], v[1]}, "duration");
    OrtValue* emb = run_one(1, {"text_ids", "style_ttl", "text_mask"}, {v[0], v[3], v[1]}, "text_emb");
    OrtValue* latent = nullptr;
    for (size_t step = 0; step < 8; ++step) {
      OrtValue* next = run_one(
          2,
          {"noisy_latent", "text_emb", "style_ttl", "latent_mask", "text_mask", "current_step", "total_step"},
          {latent != nullptr ? latent : v[4], emb, v[3], v[5], v[1], v[6 + step], v[14]}, "denoised_latent");
      if (latent != nullptr) api_->ReleaseValue(latent);
      latent = next;
    }
    OrtValue* wav = run_one(3, {"latent"}, {latent}, "wav_tts");
    for (OrtValue* out : {duration, emb, latent, wav}) api_->ReleaseValue(out);
  }

 private:
  void check(OrtStatus* status) {
    if (status != nullptr) {
      const std::string message = api_->GetErrorMessage(status);
      api_->ReleaseStatus(status);
      throw std::runtime_error(message);
    }
  }
  OrtValue* tensor(void* data, size_t bytes, std::vector<int64_t> shape, ONNXTensorElementDataType type) {
    OrtValue* value = nullptr;
    check(
        api_->CreateTensorWithDataAsOrtValue(memory_, data, bytes, shape.data(), shape.size(), type, &value));
    return value;
  }
  OrtValue* f32(std::span<float> data, std::vector<int64_t> shape) {
    static float empty = 0;
    return tensor(data.empty() ? &empty : data.data(), data.size() * sizeof(float), std::move(shape),
                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }
  OrtValue* f32(const Array3& a) {
    auto& data = const_cast<std::vector<float>&>(a.data);
    return f32(data, {static_cast<int64_t>(a.shape[0]), static_cast<int64_t>(a.shape[1]),
                      static_cast<int64_t>(a.shape[2])});
  }
  OrtValue* run_one(size_t stage, std::vector<const char*> names, std::vector<const OrtValue*> inputs,
                    const char* output) {
    OrtValue* out = nullptr;
    check(api_->Run(sessions_[stage], nullptr, names.data(), inputs.data(), inputs.size(), &output, 1, &out));
    return out;
  }

  const OrtApi* api_;
  std::vector<OrtSession*> sessions_;
  OrtMemoryInfo* memory_ = nullptr;
};

// The runtime's share of one pass over the given chunks.
Seconds bare(BareStages& stages, const std::vector<std::unique_ptr<BareStages::Chunk>>& chunks) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : chunks) stages.run(*c);
  return std::chrono::steady_clock::now() - start;
}

void report(benchmark::State& state, Seconds ours_total, Seconds bare_total, size_t chars) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1e3 * ours_total.count() / n;
  state.counters["runtime_only_ms"] = 1e3 * bare_total.count() / n;
  state.counters["ours_vs_runtime"] = ours_total.count() / bare_total.count();
  state.counters["outside_runtime_share"] = 1.0 - bare_total.count() / ours_total.count();
  state.counters["chars_per_s"] = static_cast<double>(chars) * n / ours_total.count();
}

// Time to the first queued audio of a long text: planning, the first (short) chunk, and playing it.
void BM_TtsFirstAudio(benchmark::State& state) {
  const std::string text = prose();
  const Loaded& l = loaded();
  BareStages stages;
  std::vector<std::unique_ptr<BareStages::Chunk>> first;
  const std::vector<std::string> plan = plan_chunks(text, "en");
  first.push_back(stages.prepare(plan.front(), l));
  Seconds ours_total{0};
  Seconds bare_total{0};
  for (auto _ : state) {
    ours_total += ours(text, true);
    bare_total += bare(stages, first);
  }
  stages.release(*first.front());
  report(state, ours_total, bare_total, plan.front().size());
}
BENCHMARK(BM_TtsFirstAudio)->Unit(benchmark::kMillisecond);

// A whole utterance of about 1700 characters, every chunk synthesised and played out.
void BM_TtsWholeUtterance(benchmark::State& state) {
  const std::string text = prose();
  const Loaded& l = loaded();
  BareStages stages;
  std::vector<std::unique_ptr<BareStages::Chunk>> chunks;
  for (const std::string& c : plan_chunks(text, "en")) chunks.push_back(stages.prepare(c, l));
  Seconds ours_total{0};
  Seconds bare_total{0};
  for (auto _ : state) {
    ours_total += ours(text, false);
    bare_total += bare(stages, chunks);
  }
  for (auto& c : chunks) stages.release(*c);
  report(state, ours_total, bare_total, text.size());
}
BENCHMARK(BM_TtsWholeUtterance)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmelo::tts

#endif  // MURMELO_TTS_TEST_BUNDLE_DIR
