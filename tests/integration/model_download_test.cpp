// The model download commands against a loopback host serving the synthetic models: a model's files are
// fetched, verified, selected and saved, the engine reloaded and the new model decodes; the Cohere archive
// is extracted beside its folder; the voice bundle needs every file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <thread>

#include "asr/model_files.h"
#include "catalogue/extract.h"
#include "commands/model_commands.h"
#include "core/sha256.h"
#include "fakes/fake_http_server.h"
#include "integration/stalled_host.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host_fake.h"
#include "recording_event_sink.h"
#include "settings/store.h"
#include "tar_builder.h"
#include "test_support.h"

namespace murmelo::commands {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::http_response;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::read_file;
using testing::RecordingEventSink;
using testing::TarBuilder;

const fs::path kModels = MURMELO_ASR_TEST_MODELS_DIR;

// Serves a map of paths to bodies; 404 for anything else.
struct ModelHost {
  // The handler reads this map and put changes it while the server is already running, so both
  // take the mutex first.
  std::map<std::string, std::string> files;
  std::mutex mutex;
  // Declared after the map and the mutex it uses: both exist before the handler can run, and the
  // server is destroyed before they are.
  FakeHttpServer server{[this](const HttpRequest& req, HttpConnection& c) {
    std::string body;
    {
      std::lock_guard lock(mutex);
      const auto it = files.find(req.target);
      if (it == files.end()) {
        c.send(http_response(404, "Not Found", ""));
        return;
      }
      // The body is copied under the lock and sent after its release, so a slow client does not
      // hold up put.
      body = it->second;
    }
    c.send(http_response(200, "OK", body));
  }};
  // Putting a path a second time replaces its body. The tests rely on this to change what one
  // address serves between two commands.
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex);
    files[path] = std::move(body);
  }
  // The count runs over the whole life of the host, so a test that cares about one command takes
  // the difference around it.
  size_t requests() const { return server.requests().size(); }
};

// Texts the rows borrow.
struct Row {
  std::string name;
  std::string url;
  std::string digest;
  uint64_t size = 10;   // exact for the voice rows
  bool listed = false;  // the host lists its digest
};

class ModelDownload : public ::testing::Test {
 protected:
  // The member initialisers have run by now, so MURMELO_HOME already names the temporary folder
  // when the store is reset.
  ModelDownload() { settings::reset_settings_store_for_tests(); }

  // Rows for `model` served from the host: each file of `folder` under its own name.
  void serve_model(settings::AsrModel model, const fs::path& folder, const std::vector<std::string>& names) {
    // Rows are appended to those the model already has. A test that wants other rows for the same
    // model clears the list first, as the cancel test does.
    auto& rows = rows_[model];
    for (const std::string& name : names) {
      const std::string body = read_file(folder / name);
      host.put("/" + name, body);
      // The digest is taken from the bytes just served, so it matches until a test puts another
      // body at that path. The row's size keeps its default, which sources() does not use for
      // these models.
      rows.push_back({name, host.server.url("/" + name), core::sha256_hex(body)});
    }
  }

  // The Cohere and voice values are read when this is called, the rows of the other models when
  // the command calls files. Tests therefore call it anew for each command, after their changes to
  // the fixture.
  ModelSources sources() {
    ModelSources s;
    s.files = [this](settings::AsrModel m) {
      std::vector<catalogue::ModelFileSpec> out;
      // Each file is given a nominal 1000 bytes, whatever it really weighs. The progress totals
      // follow from that: two files make an overall total of 2000.
      for (const Row& r : rows_[m]) out.push_back({r.name, r.url, 1000, r.digest});
      return out;
    };
    // There is no fixed digest here, and the size is nominal rather than exact. The last flag
    // decides whether the digest has to come from the release's listing.
    s.cohere_archive = {"cohere.tar.bz2", cohere_url, cohere_size_, std::nullopt, false, cohere_listed_};
    for (const Row& r : tts_rows) {
      // Unlike the archive, a voice file has an exact size, so a row's size must equal the length
      // of the body served for it.
      s.tts_files.push_back({r.name, r.url, r.size, std::nullopt, true, r.listed});
    }
    s.release_api = host.server.url("");
    return s;
  }

  testing::TempDir home;
  // Comes after home, whose path it needs, and is destroyed before it, so the variable does not
  // outlast the folder it names.
  testing::ScopedEnv env{"MURMELO_HOME", home.path().string()};
  ModelHost host;
  std::map<settings::AsrModel, std::vector<Row>> rows_;
  std::vector<Row> tts_rows;
  // Needs the running host's address, so it must stay below host. The release test points it at a
  // longer path.
  std::string cohere_url = host.server.url("/cohere.tar.bz2");
  uint64_t cohere_size_ = 5000;
  bool cohere_listed_ = false;
  std::shared_ptr<commands::AppState> state =
      std::make_shared<commands::AppState>(settings::AppSettings::defaults(), nullptr, nullptr);
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  // One cancel flag serves every command that uses this context. After a cancelled command a test
  // needs a context with a new flag.
  catalogue::DownloadContext ctx{events, core::CancelFlag()};
  std::vector<std::string> hook_calls;
  // Both hooks note their call. The first also waits for the reload to end, so a test can use the
  // new engine as soon as download_model returns.
  ModelHooks hooks{[this](const std::shared_ptr<pipeline::Pipeline>& p) {
                     hook_calls.push_back("asr");
                     (void)pipeline::reload_asr_backend(p).wait();
                   },
                   [this](const std::shared_ptr<pipeline::Pipeline>&) { hook_calls.push_back("tts"); }};
};

// Turns lower-case letters and spaces into 16 kHz audio: 80 ms of silence at each end, and for
// each character 20 ms of tone and 20 ms of silence. "hello world" has 11 characters and gives
// 1280 + 11 * 640 + 1280 = 9600 samples, or 0.6 s.
std::vector<float> ctc_tones(std::string_view text) {
  std::vector<float> out(4 * 320, 0.0f);
  for (char c : text) {
    // A space is 1, 'a' is 2 and 'z' is 27. The tone lies at (id + 2) * 50 Hz, so 'h' with id 9
    // sounds at 550 Hz. Other characters have no sensible id here.
    const int id = c == ' ' ? 1 : c - 'a' + 2;
    for (size_t i = 0; i < 320; ++i) {
      // Each frequency is a multiple of 50 Hz and so completes whole cycles in 320 samples, 11 of
      // them at 550 Hz. The tone ends near zero, without a click.
      out.push_back(0.5f *
                    static_cast<float>(std::sin(2.0 * std::numbers::pi * (id + 2) * 50.0 * i / 16000)));
    }
    // The gap keeps equal neighbours apart. Without it the two l's of "hello" would be one 40 ms
    // tone, and CTC decoding merges a repeated symbol that has no blank in between.
    out.insert(out.end(), 320, 0.0f);
  }
  out.insert(out.end(), 4 * 320, 0.0f);
  return out;
}

TEST_F(ModelDownload, DownloadSelectsSavesReloadsAndTheModelDecodes) {
  serve_model(settings::AsrModel::OmniLingual, kModels / "omni", {"model.int8.onnx", "tokens.txt"});
  core::FakeClock clock;
  // The pipeline starts on the stub backend, so the right text at the end of the test shows that
  // the command really exchanged the engine.
  auto pipeline = std::make_shared<pipeline::Pipeline>(
      std::make_shared<audio::AudioRecorder>(std::make_shared<platform::FakeAudioHost>(), clock),
      [state = state] { return state->settings(); }, std::make_shared<asr::StubBackend>(),
      core::Clock::real());
  // Must come before the download: without a pipeline in the state the reload hook is not called,
  // as the next test shows.
  state->set_pipeline(pipeline);

  const core::Result<std::string> folder =
      download_model(*state, ctx, settings::AsrModel::OmniLingual, sources(), hooks);
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(*folder, asr::model_folder(settings::AsrModel::OmniLingual).string());
  EXPECT_EQ(state->settings().selected_model, settings::AsrModel::OmniLingual);
  EXPECT_TRUE(state->settings().model_downloaded);
  // Looks at the file on disk, since the checks above would also pass if the selection had changed
  // in memory alone.
  EXPECT_THAT(read_file(home.path() / "config" / "settings.json"),
              HasSubstr("\"SelectedModel\": \"OmniLingual\""));
  EXPECT_EQ(hook_calls, std::vector<std::string>{"asr"});

  const auto progress = events->events();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["model"], "OmniLingual");
  // The file index counts from 1, so the last event of a two-file model carries 2 of 2.
  EXPECT_EQ(progress.back().payload["file_index"], 2);
  EXPECT_EQ(progress.back().payload["file_total"], 2);
  EXPECT_EQ(progress.back().payload["overall_total"], 2000);
  EXPECT_EQ(progress.back().payload["phase"], "");

  auto text = pipeline->asr_engine()
                  ->transcribe(asr::TranscribeRequest{ctc_tones("hello world"), std::nullopt, 16000, false})
                  .take();
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "hello world");
  // The settings callback above holds the state, so a state that held the pipeline would keep both
  // alive. The state also outlives this function's clock, so it lets go of the pipeline while the
  // clock still exists.
  state->set_pipeline(nullptr);
}

TEST_F(ModelDownload, PresentFilesAreSkippedAndCounted) {
  serve_model(settings::AsrModel::ParakeetEn, kModels / "tdt",
              {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
  fs::create_directories(asr::model_folder(settings::AsrModel::ParakeetEn));
  // For these models a file under its final name counts as present, whatever its content or
  // length. This text matches neither the digest nor the nominal size and is still left alone.
  std::ofstream(asr::model_folder(settings::AsrModel::ParakeetEn) / "encoder.int8.onnx")
      << "present, never checked";
  ASSERT_TRUE(download_model(*state, ctx, settings::AsrModel::ParakeetEn, sources(), hooks));
  // Four files less the one in place.
  EXPECT_EQ(host.requests(), 3u);
  const auto progress = events->events();
  // Each fetched file is small enough for a single event, and the skipped one sends none.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].payload["file_index"], 2);
  // The skipped file counts with its nominal 1000 bytes, the fetched one with the bytes that
  // really arrived.
  EXPECT_EQ(progress[0].payload["overall_bytes"],
            1000 + fs::file_size(kModels / "tdt" / "decoder.int8.onnx"));
  EXPECT_TRUE(hook_calls.empty()) << "no pipeline yet: nothing to reload";
}

TEST_F(ModelDownload, AFailedFileLeavesTheSelectionAlone) {
  // Nothing is put at this path, so the host answers 404 and the digest is never compared.
  rows_[settings::AsrModel::WhisperTurbo].push_back(
      {"turbo-tokens.txt", host.server.url("/missing"), std::string(64, 'a')});
  const core::Result<std::string> r =
      download_model(*state, ctx, settings::AsrModel::WhisperTurbo, sources(), hooks);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), HasSubstr("model download HTTP error: "));
  // This is the selection the default settings start with.
  EXPECT_EQ(state->settings().selected_model, settings::AsrModel::ParakeetEn);
  // Inserting succeeds only while nobody holds the path, so it serves as the probe for a released
  // claim.
  EXPECT_TRUE(catalogue::inflight_path_insert(asr::model_folder(settings::AsrModel::WhisperTurbo)))
      << "the claim ends with the command";
  // The probe has itself claimed the folder, and the registry is shared by the whole process, so
  // the claim must be given back.
  catalogue::inflight_path_remove(asr::model_folder(settings::AsrModel::WhisperTurbo));
}

// The blocks build on each other: the second leaves an archive on disk that the last download
// picks up, so their order matters.
TEST_F(ModelDownload, CohereArchiveIsExtractedBesideItsFolder) {
  const fs::path folder = asr::model_folder(settings::AsrModel::CohereTranscribe);
  // The suffix is appended to the folder's name as text. Replacing an extension instead would cut
  // a folder name that contains a dot.
  const fs::path archive = folder.parent_path() / (folder.filename().string() + ".tar.bz2.part");
  auto good = TarBuilder()
                  .folder("top/")
                  .file("top/encoder.int8.onnx", "e")
                  .file("top/encoder.int8.onnx.data", "d")
                  .file("top/decoder.int8.onnx", "c")
                  .file("top/tokens.txt", "t")
                  .bytes();

  {  // a damaged archive is thrown away, so the next attempt fetches it again
    // Half the archive arrives as a complete response, and no digest is asked for in this test, so
    // the damage comes to light only in the unpacking.
    host.put("/cohere.tar.bz2", good.substr(0, good.size() / 2));
    const core::Result<std::string> r =
        download_model(*state, ctx, settings::AsrModel::CohereTranscribe, sources(), hooks);
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(archive));
  }
  {  // a folder that cannot be written keeps the archive for the next attempt
    host.put("/cohere.tar.bz2", good);
    const fs::path staging = catalogue::model_staging_folder(folder);
    // A plain file at the staging path makes the mkdir fail. The archive is not to blame for that,
    // which is why it survives here and not in the block above.
    testing::write_file(staging, "a file where the extraction goes");
    const core::Result<std::string> r =
        download_model(*state, ctx, settings::AsrModel::CohereTranscribe, sources(), hooks);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), HasSubstr("mkdir " + staging.string()));
    EXPECT_TRUE(fs::exists(archive));
    // Clears the way for the extraction at the end of the test.
    fs::remove(staging);
  }
  {  // a second command for the model is refused while one runs
    // Claiming the folder by hand stands in for a command that is still running.
    ASSERT_TRUE(catalogue::inflight_path_insert(folder));
    const core::Result<std::string> r =
        download_model(*state, ctx, settings::AsrModel::CohereTranscribe, sources(), hooks);
    // Released before the assertions, because a failing ASSERT leaves the function and would keep
    // the model claimed for later tests.
    catalogue::inflight_path_remove(folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "That download is already running \xE2\x80\x94 give it a moment to finish.");
  }
  const size_t before = host.requests();
  const core::Result<std::string> r =
      download_model(*state, ctx, settings::AsrModel::CohereTranscribe, sources(), hooks);
  ASSERT_TRUE(r) << r.error().to_string();
  // The archive's leading "top/" is gone: its files lie directly in the model folder.
  EXPECT_EQ(read_file(folder / "tokens.txt"), "t");
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(state->settings().selected_model, settings::AsrModel::CohereTranscribe);
  EXPECT_LE(host.requests() - before, 1u) << "the kept archive is resumed, not fetched afresh";

  // Deleting the model takes a left-over archive with it.
  std::ofstream(archive) << "left over";
  ASSERT_TRUE(delete_model(*state, settings::AsrModel::CohereTranscribe, hooks));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(state->settings().model_downloaded);
}

// The four files the Cohere folder needs, each holding `fill` after its name.
TarBuilder cohere_archive(const std::string& fill = "") {
  TarBuilder tar;
  tar.folder("top/");
  for (const char* name :
       {"encoder.int8.onnx", "encoder.int8.onnx.data", "decoder.int8.onnx", "tokens.txt"}) {
    // Each file begins with its own name, so the files differ even when they share a long fill,
    // and a test can tell what it reads back.
    tar.file(std::string("top/") + name, name + fill);
  }
  return tar;
}

// The bound follows from the bytes received and not from the row's nominal size, which would let
// this archive through.
TEST_F(ModelDownload, TheCohereArchiveUnpacksToNoMoreThanFourTimesWhatArrived) {
  const fs::path folder = asr::model_folder(settings::AsrModel::CohereTranscribe);
  const fs::path archive = folder.parent_path() / (folder.filename().string() + ".tar.bz2.part");
  cohere_size_ = 1782579200;  // the real row's nominal size: four times it is 7 GB
  // Four files of 4 MiB of zeros unpack to more than 16 MiB, yet compress to almost nothing.
  const std::string bomb = cohere_archive(std::string(size_t{4} * 1024 * 1024, '\0')).bytes();
  // Keeps the premise honest: below 4096 bytes the bound stays under 16 KiB, which the first file
  // alone exceeds by far.
  ASSERT_LT(bomb.size(), 4096u);
  host.put("/cohere.tar.bz2", bomb);
  const core::Result<std::string> r =
      download_model(*state, ctx, settings::AsrModel::CohereTranscribe, sources(), hooks);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(),
              HasSubstr(": the archive unpacks to more than " + std::to_string(4 * bomb.size()) + " bytes"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(catalogue::model_staging_folder(folder)));
  EXPECT_FALSE(fs::exists(archive)) << "an archive past its bounds is not kept";

  // A real archive weighs about as much as it unpacks to.
  std::mt19937 noise(7);
  std::string random(size_t{64} * 1024, '\0');
  for (char& c : random) c = static_cast<char>(noise());
  host.put("/cohere.tar.bz2", cohere_archive(random).bytes());
  const core::Result<std::string> fine =
      download_model(*state, ctx, settings::AsrModel::CohereTranscribe, sources(), hooks);
  ASSERT_TRUE(fine) << fine.error().to_string();
}

TEST_F(ModelDownload, AFullDiskStopsTheCohereExtractionForGood) {
  const fs::path folder = asr::model_folder(settings::AsrModel::CohereTranscribe);
  const fs::path archive = folder.parent_path() / (folder.filename().string() + ".tar.bz2.part");
  host.put("/cohere.tar.bz2", cohere_archive().bytes());
  std::vector<fs::path> asked;
  // Stands in for the file system: it notes each question and reports 10 free bytes, less than the
  // archive needs.
  hooks.free_bytes = [&](const fs::path& where) -> core::Result<uint64_t> {
    asked.push_back(where);
    return 10;
  };
  // The second attempt starts with the archive kept by the first and must end in the same way.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const core::Result<std::string> r =
        download_model(*state, ctx, settings::AsrModel::CohereTranscribe, sources(), hooks);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(),
                ::testing::StartsWith(std::string(catalogue::kDiskFullText) + ": " +
                                      catalogue::model_staging_folder(folder).string() + " needs "));
    EXPECT_THAT(r.error().to_string(), ::testing::EndsWith(" bytes, and 10 are free"));
    // The list grows over both attempts, so it holds one entry after the first and two after the
    // second.
    EXPECT_EQ(asked.size(), static_cast<size_t>(attempt)) << "one look at the free space, then nothing more";
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(catalogue::model_staging_folder(folder))) << "nothing was unpacked";
    EXPECT_TRUE(fs::exists(archive)) << "kept for when there is room";
    EXPECT_FALSE(state->settings().model_downloaded);
  }
  // With the real free space asked for again, the same command succeeds and nothing has to be
  // cleaned up first.
  hooks.free_bytes = catalogue::file_system_free_bytes;
  const core::Result<std::string> r =
      download_model(*state, ctx, settings::AsrModel::CohereTranscribe, sources(), hooks);
  ASSERT_TRUE(r) << r.error().to_string();
}

// A release listing with one asset, as the release host publishes it.
std::string release_listing(const std::string& name, const std::string& digest_field) {
  return R"({"tag_name":"asr-models","assets":[{"name":")" + name + "\"" + digest_field + "}]}";
}

TEST_F(ModelDownload, TheCohereArchiveIsCheckedAgainstTheDigestItsReleaseLists) {
  const fs::path folder = asr::model_folder(settings::AsrModel::CohereTranscribe);
  // The file's path and the listing's path name the same repository and tag. The asset is called
  // sherpa-onnx-cohere.tar.bz2, while the row is called cohere.tar.bz2: lookup errors show the
  // first name, a mismatch the second.
  const std::string path = "/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-cohere.tar.bz2";
  const std::string listing = "/repos/k2-fsa/sherpa-onnx/releases/tags/asr-models";
  const std::string body = cohere_archive().bytes();
  host.put(path, body);
  cohere_url = host.server.url(path);
  cohere_listed_ = true;
  const std::string refused = "The Cohere speech model can't be installed safely (";
  const std::string permanent = "), and trying again won't change that";
  // The case that installs comes last, since the others check that the model folder does not
  // exist.
  struct Case {
    const char* what;
    std::string listing;
    std::string error;  // empty: installed
  } cases[] = {
      {"another file's digest",
       release_listing("sherpa-onnx-cohere.tar.bz2", R"(,"digest":"sha256:)" + std::string(64, 'c') + "\""),
       "SHA256 mismatch for cohere.tar.bz2: expected " + std::string(64, 'c') + ", got " +
           core::sha256_hex(body)},
      {"no digest", release_listing("sherpa-onnx-cohere.tar.bz2", R"(,"digest":null)"),
       refused + "its release publishes no digest for sherpa-onnx-cohere.tar.bz2" + permanent},
      {"not listed", release_listing("other.tar.bz2", ""),
       refused + "its release lists no file named sherpa-onnx-cohere.tar.bz2" + permanent},
      {"its digest",
       release_listing("sherpa-onnx-cohere.tar.bz2", R"(,"digest":"sha256:)" + core::sha256_hex(body) + "\""),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the listing of the case before, while the archive itself stays the same throughout.
    host.put(listing, c.listing);
    const core::Result<std::string> r =
        download_model(*state, ctx, settings::AsrModel::CohereTranscribe, sources(), hooks);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(read_file(folder / "tokens.txt"), "tokens.txt");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_FALSE(fs::exists(folder));
    }
  }
}

TEST_F(ModelDownload, VoiceModelsAreCheckedAgainstTheDigestsTheModelHostLists) {
  const std::string base = "/Supertone/supertonic-3/resolve/main/";
  // The listing is that of the folder the files lie in, for the same repository and branch as
  // their download address.
  const std::string listing = "/api/models/Supertone/supertonic-3/tree/main/onnx";
  for (const char* path : {"onnx/vocoder.onnx", "onnx/tts.json"}) {
    host.put(base + path, path);
    // The body of each file is its own path, so the path's length is the exact size: 17 bytes for
    // the vocoder and 13 for the JSON file. The .onnx file alone needs a listed digest.
    tts_rows.push_back({path, host.server.url(base + path), "", std::string_view(path).size(),
                        std::string_view(path).ends_with(".onnx")});
  }
  const std::string digest = core::sha256_hex("onnx/vocoder.onnx");
  // The JSON file lies outside the large-file store: its listing gives only a version-control id.
  const std::string json_entry =
      R"({"type":"file","path":"onnx/tts.json","oid":"0123456789abcdef0123456789abcdef01234567"})";
  // The version-control id is present in each variant, and the large-file part is added with its
  // own leading comma. Without that part the download must be refused: the 40-digit id is not
  // taken for a SHA-256 digest.
  auto entry = [](const std::string& lfs) {
    return R"({"type":"file","path":"onnx/vocoder.onnx","oid":"89abcdef0123456789abcdef0123456789abcdef")" +
           lfs + "}";
  };
  const std::string refused = "The voice files can't be installed safely (";
  const std::string permanent = "), and trying again won't change that";
  const fs::path bundle = home.path() / "models" / "supertonic-3";
  // The last case lists the two files in the opposite order, so an entry has to be found by its
  // path and not by its position.
  struct Case {
    const char* what;
    std::string listing;
    std::string error;  // empty: installed
  } cases[] = {
      {"another file's digest",
       "[" + entry(R"(,"lfs":{"oid":")" + std::string(64, 'd') + R"(","size":17})") + "," + json_entry + "]",
       "SHA256 mismatch for onnx/vocoder.onnx: expected " + std::string(64, 'd') + ", got " + digest},
      {"no digest", "[" + entry("") + "," + json_entry + "]",
       refused + "the model host publishes no digest for onnx/vocoder.onnx" + permanent},
      {"not a listing", R"({"error":"Repository not found"})",
       refused + "the model host's listing has no list of files" + permanent},
      {"its digest", "[" + json_entry + "," + entry(R"(,"lfs":{"oid":")" + digest + R"(","size":17})") + "]",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.put(listing, c.listing);
    const core::Result<bool> r = download_tts_model(*state, ctx, sources(), hooks);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(read_file(bundle / "onnx" / "vocoder.onnx"), "onnx/vocoder.onnx");
      EXPECT_EQ(read_file(bundle / "onnx" / "tts.json"), "onnx/tts.json");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_FALSE(fs::exists(bundle / "onnx" / "vocoder.onnx"));
    }
  }
}

TEST_F(ModelDownload, VoiceBundleNeedsEveryFile) {
  for (const char* path : {"onnx/duration_predictor.onnx", "onnx/text_encoder.onnx",
                           "onnx/vector_estimator.onnx", "onnx/vocoder.onnx", "onnx/tts.json",
                           "onnx/unicode_indexer.json", "voice_styles/M1.json", "voice_styles/F3.json"}) {
    host.put(std::string("/") + path, path);
    // The body is the path without its leading slash, and its length is the exact size the row
    // promises.
    tts_rows.push_back({path, host.server.url(std::string("/") + path), "", std::string_view(path).size()});
  }
  // The size is already that of "F5", the body put there later, so the same row can fail first and
  // succeed afterwards.
  tts_rows.push_back({"voice_styles/F5.json", host.server.url("/absent"), "", 2});
  const core::Result<bool> failed = download_tts_model(*state, ctx, sources(), hooks);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("model download HTTP error: "));

  host.put("/absent", "F5");
  const core::Result<bool> done = download_tts_model(*state, ctx, sources(), hooks);
  ASSERT_TRUE(done) << done.error().to_string();
  const fs::path bundle = home.path() / "models" / "supertonic-3";
  EXPECT_EQ(read_file(bundle / "onnx" / "tts.json"), "onnx/tts.json");
  EXPECT_EQ(read_file(bundle / "voice_styles" / "F5.json"), "F5");
  EXPECT_EQ(events->events().back().payload["model"], "TtsSupertonic");
  // Eight rows from the loop and the one added after it.
  EXPECT_EQ(events->events().back().payload["file_total"], 9);

  // A voice file cut short on disk is not in place: the next command fetches it again.
  std::ofstream(bundle / "onnx" / "tts.json", std::ios::trunc) << "onnx/";
  const size_t before = host.requests();
  ASSERT_TRUE(download_tts_model(*state, ctx, sources(), hooks));
  // "onnx/" has 5 bytes where the row says 13, so this file is fetched again. The other eight have
  // their exact sizes and cause no request.
  EXPECT_EQ(host.requests() - before, 1u);
  EXPECT_EQ(read_file(bundle / "onnx" / "tts.json"), "onnx/tts.json");
}

TEST_F(ModelDownload, CancelEndsTheCommandAndFreesTheModel) {
  testing::StalledHost stalled;
  rows_[settings::AsrModel::OmniLingual].push_back(
      {"model.int8.onnx", stalled.server.url("/model.int8.onnx"), std::string(64, 'a')});
  EXPECT_FALSE(catalogue::cancel_download("OmniLingual")) << "nothing runs yet";
  // The command blocks this thread, so the cancellation has to come from another one that is
  // started beforehand.
  std::thread canceller = stalled.cancel_when_asked("OmniLingual");
  const core::Result<std::string> r =
      download_model(*state, ctx, settings::AsrModel::OmniLingual, sources(), hooks);
  // Joined before the first assertion: a failing ASSERT would return with the thread still
  // joinable, and its destructor would end the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "download cancelled");
  EXPECT_FALSE(catalogue::cancel_download("OmniLingual")) << "the command's flag left the registry with it";

  // Drops the row that points at the stalled host, which the second command would otherwise wait
  // for again.
  rows_[settings::AsrModel::OmniLingual].clear();
  serve_model(settings::AsrModel::OmniLingual, kModels / "omni", {"model.int8.onnx", "tokens.txt"});
  // The fixture's context still carries the flag of the cancelled command, so the next one gets a
  // flag of its own.
  catalogue::DownloadContext fresh{events, core::CancelFlag()};
  const core::Result<std::string> again =
      download_model(*state, fresh, settings::AsrModel::OmniLingual, sources(), hooks);
  EXPECT_TRUE(again) << again.error().to_string();
}

}  // namespace
}  // namespace murmelo::commands
