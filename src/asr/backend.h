// Speech recognition: the engine interface every part of the application sees, the placeholder engine,
// model loading, and the engine slots (primary engine and cached fallback) that the pipeline holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "asr/model_files.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/pool.h"
#include "settings/settings.h"

namespace murmelo::asr {

inline constexpr char kAsrLogTarget[] = "murmelo_lib::services::asr";
inline constexpr char kPipelineLogTarget[] = "murmelo_lib::services::pipeline";

// The result of an engine operation that may still be running on the blocking pool. Dropping it only stops
// waiting: the work already started runs to its end and its result is discarded, and whatever the
// operation would have done after the wait (its closing log lines) does not happen.
template <class T>
class AsrFuture {
 public:
  static AsrFuture ready(T value) { return AsrFuture(std::make_unique<Ready>(std::move(value))); }

  // Finished when `handle`'s task ends; `finish` turns the task's outcome (JoinResult<R>) into the value,
  // on the thread that takes it.
  template <class R, class F>
  static AsrFuture pending(core::TaskHandle<R> handle, F finish) {
    return AsrFuture(std::make_unique<Pending<R, F>>(std::move(handle), std::move(finish)));
  }

  AsrFuture(AsrFuture&&) noexcept = default;
  AsrFuture& operator=(AsrFuture&&) noexcept = default;

  // True when `take` will not block; waits at most until `deadline` on `clock`.
  bool wait_until(core::Clock::Instant deadline, core::Clock& clock) {
    return source_->wait_until(deadline, clock);
  }
  // Waits as long as it takes and hands over the value. The future is spent afterwards.
  T take() && { return std::move(*source_).take(); }

  // A future of `f(value)`, applied on the thread that takes it.
  template <class F>
  auto then(F f) && {
    using U = std::invoke_result_t<F, T>;
    return AsrFuture<U>::from_source(
        std::make_unique<typename AsrFuture<U>::template Then<T, F>>(std::move(*this), std::move(f)));
  }

 private:
  template <class>
  friend class AsrFuture;

  struct Source {
    virtual ~Source() = default;
    virtual bool wait_until(core::Clock::Instant deadline, core::Clock& clock) = 0;
    virtual T take() && = 0;
  };
  struct Ready final : Source {
    explicit Ready(T v) : value(std::move(v)) {}
    bool wait_until(core::Clock::Instant, core::Clock&) override { return true; }
    T take() && override { return std::move(value); }
    T value;
  };
  template <class R, class F>
  struct Pending final : Source {
    Pending(core::TaskHandle<R> h, F f) : handle(std::move(h)), finish(std::move(f)) {}
    bool wait_until(core::Clock::Instant deadline, core::Clock& clock) override {
      return handle.wait_until(deadline, clock);
    }
    T take() && override { return finish(handle.wait()); }
    core::TaskHandle<R> handle;
    F finish;
  };
  template <class S, class F>
  struct Then final : Source {
    Then(AsrFuture<S> in, F fn) : inner(std::move(in)), f(std::move(fn)) {}
    bool wait_until(core::Clock::Instant deadline, core::Clock& clock) override {
      return inner.wait_until(deadline, clock);
    }
    T take() && override { return f(std::move(inner).take()); }
    AsrFuture<S> inner;
    F f;
  };

  static AsrFuture from_source(std::unique_ptr<Source> source) { return AsrFuture(std::move(source)); }
  explicit AsrFuture(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  std::unique_ptr<Source> source_;
};

// The single input of an engine's transcribe.
struct TranscribeRequest {
  std::vector<float> samples;           // mono
  std::optional<std::string> hotwords;  // one phrase per line; only the Parakeet engine uses them
  uint32_t sample_rate = 0;             // of `samples`
  bool warmup = false;                  // changes the log texts and nothing else
};

// A speech engine. Shared through AsrBackendHandle; it lives until its last holder lets go.
class AsrBackend {
 public:
  virtual ~AsrBackend() = default;

  // The recognised text, trimmed, or an error chain.
  virtual AsrFuture<core::Result<std::string>> transcribe(TranscribeRequest request) = 0;
  // Every bundle file of the engine exists on disk now.
  virtual bool is_ready() = 0;
  // A constant text that outlives the engine: "parakeet-tdt", "whisper-turbo", "omnilingual-300m-ctc",
  // "cohere-transcribe", "stub".
  virtual std::string_view name() const = 0;
  // One decode of a second of silence, which creates the recogniser before a dictation needs it.
  virtual AsrFuture<core::Status> warm_up() = 0;
};

using AsrBackendHandle = std::shared_ptr<AsrBackend>;

// Stands in while the selected model's files are not all on disk.
class StubBackend final : public AsrBackend {
 public:
  static constexpr std::string_view kName = "stub";

  AsrFuture<core::Result<std::string>> transcribe(TranscribeRequest request) override;
  bool is_ready() override { return true; }
  std::string_view name() const override { return kName; }
  AsrFuture<core::Status> warm_up() override { return AsrFuture<core::Status>::ready(core::Status()); }
};

// The engine of `model` when its bundle is complete under the current data home, else the placeholder
// engine. Opens no model file: the first decode creates the recogniser. Logs which it chose; never fails.
// The engine decodes on `pool`.
AsrBackendHandle load_backend(settings::AsrModel model, const std::vector<std::string>& languages,
                              core::BlockingPool& pool = core::runtime::blocking());

// Recogniser threads: one logical processor left free, between 1 and 8.
int32_t decode_threads();
// The same rule for a given processor count (0 meaning "unknown", counted as 4).
int32_t decode_threads_for(unsigned logical_processors);

// The one language of `languages` after trimming and dropping blanks and "auto", lower-cased; none when
// zero or several remain.
std::optional<std::string> single_language_hint(const std::vector<std::string>& languages);

// Through this the recognition ladder asks the pipeline for a fallback engine, only when it needs one.
class AsrFallbackSource {
 public:
  virtual std::optional<AsrBackendHandle> prepare_asr_fallback() = 0;

 protected:
  ~AsrFallbackSource() = default;
};

// The fallback models to try for a primary model, in order; a Parakeet primary never gets a Parakeet.
std::vector<settings::AsrModel> asr_fallback_candidates(settings::AsrModel primary);

// Told when the primary engine starts loading its model (`loading` true, with the engine's name) and when
// that load has ended, well or not. Called on the warming thread, with no lock of the slots held.
using ModelLoadListener = std::function<void(bool loading, std::string_view engine_name)>;

// The pipeline's primary engine and its cached fallback, each behind its own lock. The two locks are never
// held together, and neither while an engine loads, decodes or warms up.
class AsrEngineSlots final : public AsrFallbackSource {
 public:
  // The settings `settings` reads decide which engines get loaded; the engines it loads decode on `pool`.
  AsrEngineSlots(settings::SettingsReader settings, AsrBackendHandle primary,
                 core::Clock& clock = core::Clock::real(),
                 core::BlockingPool& pool = core::runtime::blocking(), ModelLoadListener on_load = {});

  // A copy of the primary engine's handle.
  AsrBackendHandle engine() const;

  // The cached fallback for the current primary engine, or a newly chosen, loaded and cached one, or none
  // when no candidate model is complete on disk (or the chosen one is not ready).
  std::optional<AsrBackendHandle> prepare_asr_fallback() override;

  // Loads the selected model in place of the primary engine and forgets the cached fallback; a load of the
  // engine it replaces stops counting as the model's load.
  void replace_engine_from_settings();

  // One warm-up decode on the primary engine, logged with its duration; failures are logged only. The
  // primary engine counts as loading from its start to its end (the placeholder has nothing to load).
  void warm_asr();

  // The primary engine's model is being loaded by a warm-up now: a decode would wait for it.
  bool model_loading() const;
  // Returns once no load of the primary engine's model is running. A load always ends (a failed one too),
  // and a decode started now would wait for the same load, so there is no deadline.
  void wait_until_loaded() const;

 private:
  // Marks `engine` as the engine whose model loads now, in place of any other; the end of a load clears the
  // mark only while it is still that engine's (a reload may have started the next one meanwhile).
  void begin_load(const AsrBackendHandle& engine);
  void end_load(const AsrBackendHandle& engine);

  struct CachedFallback {
    std::string_view primary_name;
    AsrBackendHandle engine;
  };

  settings::SettingsReader settings_;
  core::Clock& clock_;
  core::BlockingPool& pool_;
  mutable std::shared_mutex engine_mutex_;
  AsrBackendHandle engine_;
  mutable std::shared_mutex fallback_mutex_;
  std::optional<CachedFallback> fallback_;
  // The engine a warm-up is loading now, if it is still the primary one; never held with the locks above.
  mutable std::mutex load_mutex_;
  mutable std::condition_variable load_ended_;
  const AsrBackend* loading_ = nullptr;
  const ModelLoadListener on_load_;
};

// After a settings change or a finished model download: the new primary engine goes in, the fallback cache
// empties, and a detached task on the task pool warms the new engine while keeping `slots` alive. The
// returned handle only lets a caller wait for that warm-up; dropping it changes nothing.
core::TaskHandle<void> reload_asr_backend(std::shared_ptr<AsrEngineSlots> slots,
                                          core::TaskPool& tasks = core::runtime::tasks());

}  // namespace murmelo::asr
