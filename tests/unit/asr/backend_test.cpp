/*
 * Covers how a speech model becomes an engine and how the engine in use is swapped, warmed and
 * backed up. install writes empty bundles into a temporary data home, load_backend picks the real
 * engine or the placeholder from what lies there, and the checks read engine names, log lines and
 * the recognizer configuration, so no real model is needed. The later tests put such engines, or
 * fakes with a chosen warm-up, into AsrEngineSlots and follow fallback choice, reload and loading
 * state. Settings and clock come from the fixture, so a test changes them directly.
 */
#include "asr/backend.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "asr/engines.h"
#include "core/folder_seal.h"
#include "log_capture.h"
#include "test_support.h"

namespace murmelo::asr {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Every file of the model's bundle, empty: bundle checks look at presence only (and Cohere's at its seal).
void install(settings::AsrModel model) {
  // The folder depends on MURMELO_HOME, so install may be called only while a DataHome fixture is
  // alive.
  const fs::path folder = model_folder(model);
  std::vector<fs::path> files;
  switch (model) {
    case settings::AsrModel::ParakeetEn:
    case settings::AsrModel::ParakeetMulti:
      for (const fs::path& p : parakeet_files(folder)) files.push_back(p);
      break;
    case settings::AsrModel::OmniLingual:
      files = {folder / "model.int8.onnx", folder / "tokens.txt"};
      break;
    case settings::AsrModel::CohereTranscribe:
      for (const fs::path& p : cohere_files(folder)) files.push_back(p);
      break;
    case settings::AsrModel::WhisperTurbo:
      for (const fs::path& p : whisper_files(folder)) files.push_back(p);
      break;
  }
  for (const fs::path& p : files) testing::write_file(p, "");
  if (model == settings::AsrModel::CohereTranscribe) {
    // Sealed last, when the files are in place. A failed ASSERT leaves only this function; the
    // calling test goes on.
    ASSERT_TRUE(core::seal_folder(folder));
  }
}

// home_ is declared before env_, which takes its path, and is removed only after the variable has
// been restored. Log capture starts last, so it covers the test body.
class DataHome : public ::testing::Test {
 protected:
  DataHome() : env_("MURMELO_HOME", home_.path().string()) {}
  // Builds the path by hand instead of calling model_folder, so the log checks also confirm where
  // the code looks.
  std::string folder(settings::AsrModel m) const {
    return (home_.path() / "models" / folder_name(m)).string();
  }

  TempDir home_;
  ScopedEnv env_;
  LogCapture logs_;
};

core::Result<std::string> run(AsrBackend& engine, std::vector<float> samples, uint32_t rate) {
  // take gives the finished result, which lets the tests treat an asynchronous decode as a plain
  // call.
  return engine.transcribe(TranscribeRequest{std::move(samples), "word", rate, false}).take();
}

TEST(StubBackend, AnswersWithItsPlaceholderText) {
  StubBackend stub;
  // 32000 samples at 16000 Hz make 2.00 s. A rate of 0 is counted as 1 for the division, so 5
  // samples give 5.00 s, while the text still shows 0Hz.
  EXPECT_EQ(run(stub, std::vector<float>(32000), 16000).value(),
            "[stub: 2.00s @ 16000Hz — finishing setup, model is downloading]");
  EXPECT_EQ(run(stub, std::vector<float>(5), 0).value(),
            "[stub: 5.00s @ 0Hz — finishing setup, model is downloading]");
  EXPECT_TRUE(stub.is_ready());
  EXPECT_EQ(stub.name(), "stub");
  EXPECT_TRUE(stub.warm_up().take().ok());
}

TEST(DecodeThreads, LeavesOneProcessorFreeAndStaysBetweenOneAndEight) {
  // One less than the processor count, held between 1 and 8: 4 gives 3, 1 gives 1 instead of 0,
  // and 16 gives 8 instead of 15. A count of 0, which the standard library reports when it does
  // not know, is treated like 4.
  const std::pair<unsigned, int32_t> cases[] = {{1, 1}, {2, 1}, {4, 3}, {9, 8}, {16, 8}, {0, 3}};
  for (const auto& [processors, threads] : cases) EXPECT_EQ(decode_threads_for(processors), threads);
}

TEST(SingleLanguageHint, KeepsExactlyOneRealLanguage) {
  using Langs = std::vector<std::string>;
  const std::pair<Langs, std::optional<std::string>> cases[] = {
      {{" EN "}, "en"},
      {{"auto", "de"}, "de"},
      {{"AUTO"}, std::nullopt},
      {{}, std::nullopt},
      {{" ", "\t"}, std::nullopt},
      {{"en", "de"}, std::nullopt},
      {{"en", "en"}, std::nullopt},
      {{"\u00a0FR\u2003"}, "fr"},
      {{"AuTo", "\u0130T"}, "i\u0307t"},  // full lower-casing
  };
  for (const auto& [languages, hint] : cases) EXPECT_EQ(single_language_hint(languages), hint);
}

// One order underlies all rows: Whisper, Cohere, OmniLingual, then the multilingual and the
// English Parakeet. The primary is taken out, and as both Parakeets share an architecture,
// choosing either removes both.
TEST(FallbackCandidates, FollowTheBaseOrderWithoutThePrimaryArchitecture) {
  using M = settings::AsrModel;
  EXPECT_EQ(asr_fallback_candidates(M::ParakeetEn),
            (std::vector{M::WhisperTurbo, M::CohereTranscribe, M::OmniLingual}));
  EXPECT_EQ(asr_fallback_candidates(M::ParakeetMulti),
            (std::vector{M::WhisperTurbo, M::CohereTranscribe, M::OmniLingual}));
  EXPECT_EQ(asr_fallback_candidates(M::OmniLingual),
            (std::vector{M::WhisperTurbo, M::CohereTranscribe, M::ParakeetMulti, M::ParakeetEn}));
  EXPECT_EQ(asr_fallback_candidates(M::CohereTranscribe),
            (std::vector{M::WhisperTurbo, M::OmniLingual, M::ParakeetMulti, M::ParakeetEn}));
  EXPECT_EQ(asr_fallback_candidates(M::WhisperTurbo),
            (std::vector{M::CohereTranscribe, M::OmniLingual, M::ParakeetMulti, M::ParakeetEn}));
}

TEST_F(DataHome, IncompleteBundlesLoadThePlaceholder) {
  install(settings::AsrModel::CohereTranscribe);
  // Cohere's bundle was complete and sealed, so this shows that the seal alone does not make up
  // for a missing file. The other models have no files here.
  fs::remove(fs::path(folder(settings::AsrModel::CohereTranscribe)) / "encoder.int8.onnx.data");
  const std::pair<settings::AsrModel, std::string> cases[] = {
      {settings::AsrModel::ParakeetEn, "parakeet"},
      {settings::AsrModel::OmniLingual, "omnilingual"},
      {settings::AsrModel::CohereTranscribe, "cohere"},
      {settings::AsrModel::WhisperTurbo, "whisper"},
  };
  for (const auto& [model, word] : cases) {
    // An incomplete bundle is not an error for the caller: it gets a working placeholder, and only
    // the log tells the reason.
    EXPECT_EQ(load_backend(model, {"de"})->name(), "stub");
    EXPECT_TRUE(logs_.contains(" WARN " + word + " bundle incomplete at " + folder(model) +
                               "; using stub until download completes"));
  }
  EXPECT_FALSE(bundle_installed(settings::AsrModel::CohereTranscribe));
}

TEST_F(DataHome, CompleteBundlesLoadTheirEngineWithoutOpeningAFile) {
  // The files are empty, so an engine that opened its model here could not load; getting the real
  // names shows that loading is put off.
  for (settings::AsrModel m : settings::kAllAsrModels) install(m);
  EXPECT_EQ(load_backend(settings::AsrModel::ParakeetMulti, {"de"})->name(), "parakeet-tdt");
  EXPECT_TRUE(logs_.contains(" INFO ASR backend: Parakeet TDT loaded from " +
                             folder(settings::AsrModel::ParakeetMulti)));
  // OmniLingual logs the whole language list, quoted and escaped, while Whisper and Cohere log the
  // single hint worked out from theirs.
  EXPECT_EQ(load_backend(settings::AsrModel::OmniLingual, {"en", "d\"e"})->name(), "omnilingual-300m-ctc");
  EXPECT_TRUE(logs_.contains(" INFO ASR backend: OmniLingual 300M CTC loaded from " +
                             folder(settings::AsrModel::OmniLingual) + " (langs: [\"en\", \"d\\\"e\"])"));
  EXPECT_EQ(load_backend(settings::AsrModel::WhisperTurbo, {"auto", " DE"})->name(), "whisper-turbo");
  EXPECT_TRUE(logs_.contains(" INFO ASR backend: Whisper Turbo loaded from " +
                             folder(settings::AsrModel::WhisperTurbo) + "; language hint = de"));
  EXPECT_EQ(load_backend(settings::AsrModel::WhisperTurbo, {"en", "de"})->name(), "whisper-turbo");
  EXPECT_TRUE(logs_.contains("; language hint = (auto-detect)"));
  EXPECT_EQ(load_backend(settings::AsrModel::CohereTranscribe, {" FR "})->name(), "cohere-transcribe");
  EXPECT_TRUE(logs_.contains(" INFO ASR backend: Cohere Transcribe loaded from " +
                             folder(settings::AsrModel::CohereTranscribe) + "; language hint = fr"));
}

TEST_F(DataHome, WhisperLeavesOutAHintTheModelDoesNotKnow) {
  install(settings::AsrModel::WhisperTurbo);
  auto engine =
      std::dynamic_pointer_cast<SherpaEngine>(load_backend(settings::AsrModel::WhisperTurbo, {"xx"}));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(
      logs_.contains(" WARN whisper: language hint \"xx\" is not a Whisper language; detecting the "
                     "language instead"));
  EXPECT_TRUE(logs_.contains("; language hint = (auto-detect)"));
  // The unknown code must not reach the recognizer: a null language makes Whisper detect it.
  EXPECT_EQ(engine->recognizer_config().value()->raw().model_config.whisper.language, nullptr);

  // A three-letter code is accepted, so the check goes by the known languages and not by length.
  engine = std::dynamic_pointer_cast<SherpaEngine>(load_backend(settings::AsrModel::WhisperTurbo, {"yue"}));
  EXPECT_STREQ(engine->recognizer_config().value()->raw().model_config.whisper.language, "yue");
}

TEST_F(DataHome, CohereWithoutALanguageFailsEveryDecodeInsteadOfYieldingNothing) {
  install(settings::AsrModel::CohereTranscribe);
  // None given, only "auto", and two at once: three ways to end up without a single language.
  for (const std::vector<std::string>& languages :
       {std::vector<std::string>{}, std::vector<std::string>{"auto"}, std::vector<std::string>{"en", "de"}}) {
    AsrBackendHandle engine = load_backend(settings::AsrModel::CohereTranscribe, languages);
    EXPECT_TRUE(
        logs_.contains("; language hint = (none — set exactly one language; every decode fails until then)"));
    // One second of audio is well above the 200 ms limit of 3200 samples, so the decode is really
    // attempted and its error has to come through.
    const core::Result<std::string> text = run(*engine, std::vector<float>(16000), 16000);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().to_string(), kCohereNoLanguage);
    // Warm-up reports the same error, so the missing choice shows before the first dictation.
    EXPECT_EQ(engine->warm_up().take().error().to_string(), kCohereNoLanguage);
    // Under 200 ms nothing is decoded, so nothing fails.
    EXPECT_EQ(run(*engine, std::vector<float>(3199), 16000).value(), "");
  }
}

TEST_F(DataHome, RecognizerConfigurationsCarryTheSharedAndTheEngineFields) {
  for (settings::AsrModel m : settings::kAllAsrModels) install(m);
  // Given in capitals to check that the provider reaches the configuration in lower case. It is
  // restored when the test ends.
  ScopedEnv provider("MURMELO_ASR_PROVIDER", "CUDA");
  auto config_of = [](settings::AsrModel m, std::vector<std::string> langs) {
    auto engine = std::dynamic_pointer_cast<SherpaEngine>(load_backend(m, langs));
    // The configuration is moved out, so it stays usable after the engine made here is gone.
    return std::move(engine->recognizer_config().value());
  };

  const auto parakeet = config_of(settings::AsrModel::ParakeetEn, {});
  const SherpaOnnxOfflineRecognizerConfig& p = parakeet->raw();
  EXPECT_EQ(p.feat_config.sample_rate, 16000);
  EXPECT_EQ(p.feat_config.feature_dim, 80);
  EXPECT_STREQ(p.model_config.provider, "cuda");
  EXPECT_EQ(p.model_config.num_threads, decode_threads());
  // A zeroed C struct would hold 0 in the next three fields, so their values have to be set
  // explicitly. Texts that are not used stay null instead of pointing to an empty string.
  EXPECT_EQ(p.max_active_paths, 4);
  EXPECT_FLOAT_EQ(p.hotwords_score, 1.5f);
  EXPECT_FLOAT_EQ(p.lm_config.scale, 1.0f);
  EXPECT_EQ(p.decoding_method, nullptr);
  EXPECT_EQ(p.hotwords_file, nullptr);
  EXPECT_STREQ(p.model_config.model_type, "nemo_transducer");
  EXPECT_EQ(fs::path(p.model_config.transducer.joiner).filename(), "joiner.int8.onnx");

  const auto omni = config_of(settings::AsrModel::OmniLingual, {"en"});
  EXPECT_EQ(fs::path(omni->raw().model_config.omnilingual.model).filename(), "model.int8.onnx");
  EXPECT_EQ(omni->raw().model_config.model_type, nullptr);

  const auto whisper = config_of(settings::AsrModel::WhisperTurbo, {"de"});
  const SherpaOnnxOfflineWhisperModelConfig& w = whisper->raw().model_config.whisper;
  EXPECT_STREQ(w.language, "de");
  EXPECT_STREQ(w.task, "transcribe");
  EXPECT_EQ(w.tail_paddings, -1);

  // "auto" beside one real language does not count as a second one, so the hint is still "de".
  const auto cohere = config_of(settings::AsrModel::CohereTranscribe, {"de", "auto"});
  const SherpaOnnxOfflineCohereTranscribeModelConfig& c = cohere->raw().model_config.cohere_transcribe;
  EXPECT_STREQ(c.language, "de");
  EXPECT_EQ(c.use_punct, 1);
  EXPECT_EQ(c.use_itn, 1);
  EXPECT_EQ(fs::path(cohere->raw().model_config.tokens).filename(), "tokens.txt");
}

TEST(RecognizerConfig, ModelPathThatIsNotUtf8FailsBeforeAnythingIsCreated) {
  // The byte 0xff cannot occur in UTF-8. Building the configuration must stop there, and the
  // message shows U+FFFD in its place so that the text itself is valid.
  ParakeetTdtBackend engine({"/m/enc\xff.onnx", "/m/dec.onnx", "/m/join.onnx", "/m/tokens.txt"}, 1,
                            core::runtime::blocking());
  const auto config = engine.recognizer_config();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().to_string(), "non-UTF-8 model path: /m/enc\xef\xbf\xbd.onnx");
}

// An engine whose name and warm-up outcome a test chooses.
class FakeEngine final : public AsrBackend {
 public:
  // The name is kept as a view, so it must outlive the engine; the string literals used here do.
  FakeEngine(std::string_view name, core::Status warm, bool ready = true)
      : name_(name), warm_(std::move(warm)), ready_(ready) {}
  AsrFuture<core::Result<std::string>> transcribe(TranscribeRequest) override {
    return AsrFuture<core::Result<std::string>>::ready(std::string());
  }
  bool is_ready() override { return ready_; }
  std::string_view name() const override { return name_; }
  // Already finished when returned, and warm_ is kept, so repeated warm-ups give the same outcome.
  AsrFuture<core::Status> warm_up() override { return AsrFuture<core::Status>::ready(warm_); }

 private:
  std::string_view name_;
  core::Status warm_;
  bool ready_;
};

// Adds what AsrEngineSlots needs to the temporary data home: settings the test can change at any
// time and a clock that stands still unless advanced.
class EngineSlots : public DataHome {
 protected:
  settings::AppSettings with_model(settings::AsrModel m) {
    settings::AppSettings s = settings::AppSettings::defaults();
    s.selected_model = m;
    return s;
  }
  // The settings in force, read by the slots whenever they choose an engine.
  settings::AppSettings settings_ = settings::AppSettings::defaults();
  settings::SettingsReader reader() {
    // Captures the fixture and returns a copy on each call, so slots see a later change of
    // settings_ but must not use the reader after the fixture is gone.
    return [this] { return settings_; };
  }
  core::FakeClock clock_;
};

TEST_F(EngineSlots, FallbackIsChosenForTheSelectedModelAndCached) {
  settings_ = (with_model(settings::AsrModel::OmniLingual));
  auto slots = std::make_shared<AsrEngineSlots>(reader(), std::make_shared<StubBackend>(), clock_);
  // Nothing is installed yet. The same slots find an engine once files appear, so an empty answer
  // is not cached.
  EXPECT_EQ(slots->prepare_asr_fallback(), std::nullopt);

  install(settings::AsrModel::ParakeetEn);
  install(settings::AsrModel::ParakeetMulti);
  const std::optional<AsrBackendHandle> first = slots->prepare_asr_fallback();
  ASSERT_TRUE(first);
  // Both Parakeets are on disk and share this name; the log line below shows that the multilingual
  // one, earlier in the order, was taken.
  EXPECT_EQ((*first)->name(), "parakeet-tdt");
  EXPECT_TRUE(logs_.contains(" INFO ASR backend: Parakeet TDT loaded from " +
                             folder(settings::AsrModel::ParakeetMulti)));
  EXPECT_TRUE(logs_.contains(" INFO asr recovery: prepared fallback backend parakeet-tdt for primary stub"));

  // Served from the cache: no disk walk, no second record.
  LogCapture later;
  // The same pointer comes back, not merely an engine of the same name.
  EXPECT_EQ(slots->prepare_asr_fallback(), first);
  EXPECT_TRUE(later.lines().empty());
}

TEST_F(EngineSlots, ParakeetNeverFallsBackToParakeetAndWhisperNeverToItself) {
  // Leaves out Whisper and Cohere, the first two candidates, so the choice has to reach
  // OmniLingual.
  for (settings::AsrModel m : settings::kAllAsrModels) {
    if (m != settings::AsrModel::WhisperTurbo && m != settings::AsrModel::CohereTranscribe) install(m);
  }
  settings_ = (with_model(settings::AsrModel::ParakeetMulti));
  AsrEngineSlots parakeet(reader(), std::make_shared<StubBackend>(), clock_);
  EXPECT_EQ(parakeet.prepare_asr_fallback().value()->name(), "omnilingual-300m-ctc");

  fs::remove_all(fs::path(folder(settings::AsrModel::OmniLingual)));
  // New slots are needed because the earlier ones have cached their fallback. Only the Parakeets
  // remain on disk, and they may not stand in for each other.
  AsrEngineSlots parakeet_only(reader(), std::make_shared<StubBackend>(), clock_);
  EXPECT_EQ(parakeet_only.prepare_asr_fallback(), std::nullopt);

  install(settings::AsrModel::WhisperTurbo);
  install(settings::AsrModel::CohereTranscribe);
  settings_ = (with_model(settings::AsrModel::WhisperTurbo));
  AsrEngineSlots whisper(reader(), std::make_shared<StubBackend>(), clock_);
  // Whisper is installed too but is the selected model, so the next in the order is taken.
  EXPECT_EQ(whisper.prepare_asr_fallback().value()->name(), "cohere-transcribe");
}

TEST_F(EngineSlots, ReloadSwapsTheEngineEmptiesTheCacheAndWarmsTheNewEngine) {
  install(settings::AsrModel::WhisperTurbo);
  settings_ = (with_model(settings::AsrModel::ParakeetEn));
  // Named like the placeholder that replaces it, so only the emptied cache makes the choice run again.
  auto slots = std::make_shared<AsrEngineSlots>(reader(),
                                                std::make_shared<FakeEngine>("stub", core::Status()), clock_);
  const AsrBackendHandle old_engine = slots->engine();
  // Whisper is the one bundle on disk, so the fallback before and after the reload is the same
  // model. Holding this handle keeps the old engine alive, so its address cannot be reused and a
  // different pointer below proves a new engine.
  const AsrBackendHandle cached = slots->prepare_asr_fallback().value();

  // ParakeetEn is still downloading: the placeholder goes in and warms at once.
  core::TaskHandle<void> warm = reload_asr_backend(slots);
  EXPECT_EQ(slots->engine()->name(), "stub");
  // The warm-up runs as a task of its own; its log line can be relied on only after this wait.
  ASSERT_TRUE(warm.wait().ok());
  // The duration is taken from the fake clock, which nobody advances, so it is 0.
  EXPECT_TRUE(logs_.contains(" INFO warm_asr: stub ready in 0 ms"));

  const std::optional<AsrBackendHandle> chosen_again = slots->prepare_asr_fallback();
  ASSERT_TRUE(chosen_again);
  EXPECT_NE(*chosen_again, cached);
  EXPECT_NE(slots->engine(), old_engine);
}

TEST_F(EngineSlots, WarmUpSkipsAMissingModelAndLogsAFailure) {
  // The last argument makes is_ready false. The warm-up outcome would be a success, so a skip can
  // only come from the readiness check.
  AsrEngineSlots not_ready(reader(), std::make_shared<FakeEngine>("fake", core::Status(), false), clock_);
  not_ready.warm_asr();
  EXPECT_TRUE(logs_.contains(" INFO warm_asr: backend not ready (model not downloaded yet) — skipping"));

  AsrEngineSlots failing(reader(),
                         std::make_shared<FakeEngine>("fake", core::Error("inner").context("outer")), clock_);
  failing.warm_asr();
  EXPECT_TRUE(logs_.contains(" WARN warm_asr failed: outer: inner"));
}

// A model whose load lasts until the test ends it.
class SlowLoadingEngine final : public AsrBackend {
 public:
  AsrFuture<core::Result<std::string>> transcribe(TranscribeRequest) override {
    return AsrFuture<core::Result<std::string>>::ready(std::string());
  }
  bool is_ready() override { return true; }
  std::string_view name() const override { return "slow"; }
  AsrFuture<core::Status> warm_up() override {
    // A promise can be fulfilled once, so each engine allows a single warm_up; the test makes a
    // new engine for each case.
    begun.set_value();
    // Blocks the calling thread itself rather than returning an unfinished future, so warm_asr
    // stays inside this call until the gate opens.
    open.wait();
    return AsrFuture<core::Status>::ready(core::Status());
  }
  std::promise<void> begun;
  std::promise<void> gate;
  // Made from gate, so it must be declared after it.
  std::shared_future<void> open = gate.get_future().share();
};

TEST_F(EngineSlots, TheModelCountsAsLoadingWhileTheWarmUpOfThePrimaryEngineRuns) {
  struct Case {
    const char* name;
    bool reload_while_loading;
  };
  const Case cases[] = {{"the load ends", false}, {"a reload replaces the loading engine", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback can run on the warming thread or on the one that reloads, so told needs a lock.
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> told;
    auto slow = std::make_shared<SlowLoadingEngine>();
    auto slots = std::make_shared<AsrEngineSlots>(reader(), slow, clock_, core::runtime::blocking(),
                                                  [&](bool loading, std::string_view name) {
                                                    std::lock_guard lock(mutex);
                                                    told.emplace_back(loading, std::string(name));
                                                  });
    EXPECT_FALSE(slots->model_loading());
    std::thread warming([slots] { slots->warm_asr(); });
    // Returns once the warm-up is under way, so the loading state below is read without a race.
    slow->begun.get_future().wait();
    EXPECT_TRUE(slots->model_loading());
    if (c.reload_while_loading) {
      // The selected model is not on disk: the placeholder, which loads nothing, goes in.
      ASSERT_TRUE(reload_asr_backend(slots).wait().ok());
      // The old engine is still blocked in its warm-up here, but it is no longer the primary one
      // and so no longer counts.
      EXPECT_FALSE(slots->model_loading());
    }
    slow->gate.set_value();
    warming.join();
    // Must return at once if the load is over, including when a reload has already ended it.
    slots->wait_until_loaded();
    EXPECT_FALSE(slots->model_loading());
    std::lock_guard lock(mutex);
    // Both cases give exactly one start and one end. The late finish of a replaced engine must not
    // report a second end, and the placeholder reports nothing.
    EXPECT_EQ(told, (std::vector<std::pair<bool, std::string>>{{true, "slow"}, {false, "slow"}}));
  }
}

}  // namespace
}  // namespace murmelo::asr
