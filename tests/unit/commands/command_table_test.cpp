// The model, status, query and utility commands, each called through the dispatcher with good and bad
// arguments; and the per-application shadow rule as a table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "asr/model_files.h"
#include "catalogue/catalogue.h"
#include "catalogue/download.h"
#include "commands/command_bodies.h"
#include "commands/dispatcher.h"
#include "pipeline/pipeline.h"
#include "platform/audio_host_fake.h"
#include "platform/file_manager.h"
#include "recording_event_sink.h"
#include "settings/data_dir.h"
#include "settings/store.h"
#include "test_support.h"
#include "unit/commands/dispatch_and_wait.h"

namespace murmelo::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the application around the dispatcher: window and exit requests do nothing, and
// events land in a sink that the tests read directly through the public member.
class Host final : public CommandHost {
 public:
  void show_main() override {}
  void exit_app(int) override {}
  std::shared_ptr<core::EventSink> event_sink() override { return sink; }
  std::shared_ptr<testing::RecordingEventSink> sink = std::make_shared<testing::RecordingEventSink>();
};

// Leaves an empty file at the path, creating missing parent folders first. A file that already
// exists is cut to zero length.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p).close();
}

// Puts a program called `name` on a private PATH that appends its arguments, one per line, to `log`.
void fake_program(const fs::path& bin, const std::string& name, const fs::path& log, int exit_code) {
  fs::create_directories(bin);
  const fs::path program = bin / name;
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable and run. It appends, because several programs may share one log. The log
  // path sits in single quotes inside the script, so it must not contain one itself.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string()
                         << "'; done\nexit " << exit_code << "\n";
  fs::permissions(program, fs::perms::owner_all);
}

// A file that cannot be opened reads as an empty string, which lets a caller poll for a log that
// does not exist yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own home directory, state, fake audio and dispatcher. Member order matters:
// env needs home, the hooks need audio, and the dispatcher needs state, host and hooks, so each
// must be declared after what it uses.
class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() {
    // Members are initialised before this body runs, so MURMELO_HOME already points at the
    // temporary directory when the settings store is reset and the settings are published.
    settings::reset_settings_store_for_tests();
    state->publish_settings();
  }

  // Returns the answer as text: the JSON of the result, such as null or false, or a message that
  // starts with "error: ". Strings therefore come back with their JSON quotes.
  std::string call(const std::string& name, json args = json::object()) {
    return testing::dispatch_and_wait(dispatcher, {name, std::move(args), "main"});
  }

  fs::path models() const { return home.path() / "models"; }

  testing::TempDir home;
  testing::ScopedEnv env{"MURMELO_HOME", home.path().string()};
  std::shared_ptr<AppState> state =
      std::make_shared<AppState>(settings::AppSettings::defaults(), nullptr, nullptr);
  Host host;
  std::shared_ptr<platform::FakeAudioHost> audio = std::make_shared<platform::FakeAudioHost>();
  ServiceHooks hooks = [this] {
    ServiceHooks h;
    h.audio_host = audio;
    return h;
  }();
  Dispatcher dispatcher{state, host, hooks};
};

TEST_F(CommandTableTest, ArgumentErrorsAndQuietAnswers) {
  struct Case {
    std::string name;
    // Empty braces in the rows below make a JSON null, not an empty object, so these rows also
    // show that a command accepts null where it needs no arguments and reports the missing key
    // where it does.
    json args;
    std::string answer;
  } cases[] = {
      {"download_model",
       {},
       "error: invalid args `model` for command `download_model`: command download_model missing "
       "required key model"},
      {"download_model",
       {{"model", 3}},
       "error: invalid args `model` for command `download_model`: expected a string, "
       "found an integer"},
      {"is_model_downloaded",
       {{"model", {{"ParakeetEn", nullptr}}}},
       "error: invalid args `model` for command `is_model_downloaded`: expected a string, found an object"},
      {"is_model_downloaded", {{"model", "Medium"}}, "false"},
      {"is_model_downloaded", {{"model", "parakeeten"}}, "false"},
      {"delete_model",
       {{"model", "Medium"}},
       "error: invalid args `model` for command `delete_model`: `Medium` is not one of the speech models "
       "ParakeetEn, "
       "ParakeetMulti, OmniLingual, CohereTranscribe or WhisperTurbo"},
      {"delete_model", {{"model", "CohereTranscribe"}}, "null"},
      {"delete_tts_model", {}, "null"},
      {"is_tts_ready", {}, "false"},
      {"is_llm_ready", {}, "false"},
      {"llm_download_status", {}, "null"},
      {"cancel_download", {{"model", "ParakeetEn"}}, "false"},
      {"delete_llm_model", {}, "null"},
      {"ping_ollama",
       {{"url", "http://127.0.0.1:9"}},
       "error: invalid args `model` for command `ping_ollama`: command ping_ollama missing required key "
       "model"},
      {"preview_voice_commands", {{"text", "buy milk scratch that"}}, R"({"kind":"drop","text":""})"},
      {"preview_voice_commands",
       {{"text", 1}},
       "error: invalid args `text` for command `preview_voice_commands`: expected a string, found an "
       "integer"},
      {"per_app_mode_shadows", {}, "[]"},
      {"reveal_path",
       {{"path", "/no/such/murmelo/path"}},
       "error: path does not exist: /no/such/murmelo/path"},
      {"reveal_path",
       {},
       "error: invalid args `path` for command `reveal_path`: command reveal_path missing required "
       "key path"},
      {"list_audio_devices", {}, "[]"},
      {"list_tts_output_devices", {}, R"({"devices":[],"default":null})"},
  };
  // An unknown or wrongly cased model name is simply "not downloaded" to the query, but an error
  // to the delete command. Deleting something known that is absent succeeds with null.
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args.dump();
  // Without a display no combination is free, and the answer still names it.
  const json probe = json::parse(call("test_hotkey", {{"modifierKeys", 2u}, {"virtualKey", 65u}}));
  // Parsing throws on an "error: " answer, so reaching this line already means that both arguments
  // were accepted.
  EXPECT_TRUE(probe.is_object()) << probe.dump();
}

TEST_F(CommandTableTest, ModelFilesDecideDownloadedAndDownloadSelectsWithoutFetching) {
  // Empty files are enough here: this check goes by the presence of the catalogue's files, unlike
  // the voice bundle below, whose files are given their exact sizes.
  for (const catalogue::ModelFileSpec& row : catalogue::catalogue_files(settings::AsrModel::OmniLingual)) {
    touch(asr::model_folder(settings::AsrModel::OmniLingual) / std::string(row.name));
  }
  EXPECT_EQ(call("is_model_downloaded", {{"model", "OmniLingual"}}), "true");
  // The answer is the model folder as a JSON string, so the expected path goes through dump() to
  // get the same quotes and escapes.
  EXPECT_EQ(call("download_model", {{"model", "OmniLingual"}}),
            json(asr::model_folder(settings::AsrModel::OmniLingual).string()).dump());
  EXPECT_EQ(state->settings().selected_model, settings::AsrModel::OmniLingual);
  EXPECT_TRUE(state->settings().model_downloaded);
  // Reads the file itself, so the selection is shown to be saved and not just held in memory.
  EXPECT_NE(slurp(settings::settings_file_path()).find("\"SelectedModel\": \"OmniLingual\""),
            std::string::npos);
  EXPECT_TRUE(host.sink->events().empty()) << "no request, no progress, no settings event";

  EXPECT_EQ(call("delete_model", {{"model", "OmniLingual"}}), "null");
  EXPECT_FALSE(fs::exists(asr::model_folder(settings::AsrModel::OmniLingual)));
  // Deleting the files of the selected model must also clear the flag in the settings, or the
  // state would go on reporting a model that is gone.
  EXPECT_FALSE(state->settings().model_downloaded);
  EXPECT_EQ(call("is_model_downloaded", {{"model", "OmniLingual"}}), "false");
}

TEST_F(CommandTableTest, VoiceBundleCommands) {
  const fs::path bundle = models() / std::string(catalogue::kTtsBundleFolder);
  // Files of the rows' exact sizes (sparse), as a finished download leaves them.
  for (const catalogue::TtsFileSpec& row : catalogue::tts_files()) {
    touch(bundle / std::string(row.path));
    // Growing the empty file sets its length without writing data, so large rows cost next to no
    // time or disk space.
    fs::resize_file(bundle / std::string(row.path), row.size);
  }
  EXPECT_EQ(call("is_tts_ready"), "true");
  EXPECT_EQ(call("download_tts_model"), "true");
  // One missing file is enough to make the whole bundle not ready, and the delete below must still
  // clear away such a partial bundle.
  fs::remove(bundle / "voice_styles" / "M1.json");
  EXPECT_EQ(call("is_tts_ready"), "false");
  EXPECT_EQ(call("delete_tts_model"), "null");
  EXPECT_FALSE(fs::exists(bundle));

  // The bundle has just been deleted, yet all ten voices are listed, so the list does not depend
  // on downloaded files.
  const json voices = json::parse(call("list_tts_voices"));
  ASSERT_EQ(voices.size(), 10u);
  EXPECT_EQ(voices[0].dump(), R"({"gender":"male","id":0,"name":"M1"})");
  EXPECT_EQ(voices[9]["name"], "F5");
  EXPECT_EQ(voices[5]["gender"], "female");
}

TEST_F(CommandTableTest, LanguageModelDownloadStatusPrefersTheModel) {
  // Progress entries live outside the fixture's state, so they are set directly in the registry
  // that the command reads.
  catalogue::inflight_progress_set("LlamaServer", "llama.zip", 5, std::nullopt);
  EXPECT_EQ(call("llm_download_status"),
            R"({"model":"LlamaServer","file_name":"llama.zip","bytes_downloaded":5,"bytes_total":null})");
  // Both entries are present from here on, and the answer must switch to this one although the
  // other was set first and is still running.
  catalogue::inflight_progress_set("LlmQwen3", "model.gguf", 7, 9);
  EXPECT_EQ(call("llm_download_status"),
            R"({"model":"LlmQwen3","file_name":"model.gguf","bytes_downloaded":7,"bytes_total":9})");
  // Without these removals the entries would outlast the test, and a later one in the same process
  // that expects a null status would fail.
  catalogue::inflight_progress_remove("LlmQwen3");
  catalogue::inflight_progress_remove("LlamaServer");
}

TEST_F(CommandTableTest, DeviceListsKeepReadableNames) {
  // A device built with nullopt stands for one whose name cannot be read.
  auto dev = [](std::optional<std::string> name) {
    platform::FakeDeviceSetup d;
    d.name = std::move(name);
    return d;
  };
  audio->set_inputs({dev("Mic B"), dev(std::nullopt), dev("Mic A"), dev("Mic B")});
  audio->set_outputs({dev("Speakers"), dev("Headset"), dev("Speakers"), dev(std::nullopt)});
  audio->set_default_output(dev("Headset"));
  // Inputs keep the host's order and their duplicates: of four devices only the nameless one is
  // dropped, and "Mic B" stays in twice.
  EXPECT_EQ(call("list_audio_devices"), R"(["Mic B","Mic A","Mic B"])");
  // Outputs are treated differently: the doubled "Speakers" appears once, and "Headset" comes
  // ahead of it although it was set second. The nameless device is dropped here too.
  EXPECT_EQ(call("list_tts_output_devices"), R"({"devices":["Headset","Speakers"],"default":"Headset"})");
  // A failure to list devices is answered with an empty list, so the caller sees no error.
  audio->set_input_list_error("no sound server");
  EXPECT_EQ(call("list_audio_devices"), "[]");
}

TEST_F(CommandTableTest, RevealShowsFilesSelectedAndOpensFolders) {
  const fs::path bin = home.path() / "bin";
  const fs::path log = home.path() / "calls.txt";
  // The search path now holds nothing but the two fake programs, so no real file manager can open
  // during the test.
  testing::ScopedEnv path{"PATH", bin.string()};
  fake_program(bin, "dbus-send", log, 0);
  fake_program(bin, "xdg-open", log, 0);
  // The name holds a space, a semicolon and a command substitution. If it were ever passed through
  // a shell unquoted, a file called "pwned" would appear, which the check near the end looks for.
  const fs::path file = home.path() / "a dir" / "settings;$(touch pwned).json";
  touch(file);

  EXPECT_EQ(call("reveal_path", {{"path", file.string()}}), "null");
  EXPECT_EQ(call("reveal_logs_dir"), "null");
  EXPECT_TRUE(fs::is_directory(home.path() / "logs"));
  // One mark per helper: the file goes out in a dbus-send array argument, the folder as a plain
  // path to xdg-open. Each argument is logged on its own line, so the line break after "/logs"
  // shows that the path ends there.
  auto both_seen = [&] {
    const std::string calls = slurp(log);
    return calls.find("array:string:") != std::string::npos && calls.find("/logs\n") != std::string::npos;
  };
  // Waits at most 1000 times 10 ms, about ten seconds, and stops as soon as both calls are logged.
  // On a timeout the checks below fail and print what did arrive.
  for (int i = 0; i < 1000 && !both_seen(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the helpers run on their own
  }
  const std::string calls = slurp(log);
  EXPECT_NE(calls.find("array:string:" + platform::file_uri(file) + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find((home.path() / "logs").string() + "\n"), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  // Slashes stay as they are and "é" becomes its two UTF-8 bytes. The comma must be escaped
  // because dbus-send splits array arguments at commas, which would turn one file into two.
  EXPECT_EQ(platform::file_uri("/a b/c,d;é"), "file:///a%20b/c%2Cd%3B%C3%A9");
}

// Runs one table twice, without a pipeline and then with an idle one. Row order matters in the
// second pass: the state query expects is_paused false because it comes before the row that
// pauses, and is_paused expects true because it comes after.
TEST_F(CommandTableTest, PipelineCommandsBeforeAndAfterThePipelineExists) {
  struct Case {
    std::string name;
    json args;
    std::string before;  // no pipeline yet
    std::string after;   // an idle pipeline; empty: not called
  } cases[] = {
      {"start_pipeline", {}, "error: pipeline not initialized", ""},
      {"start_edit_mode", {}, "error: pipeline not initialized", ""},
      {"start_sandbox_capture", {}, "error: pipeline not initialized", ""},
      {"stop_pipeline", {}, "error: pipeline not initialized", "null"},
      {"stop_edit_mode", {}, "error: pipeline not initialized", "null"},
      {"cancel_pipeline", {}, "error: pipeline not initialized", "null"},
      {"get_pipeline_state",
       {},
       "error: pipeline not initialized",
       R"({"is_recording":false,"is_paused":false})"},
      {"set_paused",
       {{"paused", "true"}},
       "error: invalid args `paused` for command `set_paused`: expected a boolean, found a string",
       "error: invalid args `paused` for command `set_paused`: expected a boolean, found a string"},
      {"set_paused", {{"paused", true}}, "error: pipeline not initialized", "null"},
      {"is_paused", {}, "error: pipeline not initialized", "true"},
      {"stop_speaking", {}, "null", "null"},
      {"speak_text",
       {},
       "error: invalid args `text` for command `speak_text`: command speak_text missing required key text",
       ""},
      {"speak_text", {{"text", "hello"}}, "error: pipeline not initialized", ""},
      {"retranscribe_history_entry", {{"id", 1}}, "error: history store not ready", ""},
      {"speak_selection",
       {},
       "error: pipeline not initialized",
       "error: Highlight some text first, then ask me to read it."},
      {"speak_clipboard", {}, "error: pipeline not initialized", "error: Nothing on the clipboard yet."},
      {"paste_text",
       {{"text", 5}},
       "error: invalid args `text` for command `paste_text`: expected a string, found an integer",
       ""},
      {"paste_text",
       {{"text", "x"}},
       "error: pipeline not initialized",
       "error: text cannot be pasted: no keyboard access on this desktop"},
      {"run_edit_sandbox",
       {{"text", "a"}},
       "error: invalid args `instruction` for command `run_edit_sandbox`: command run_edit_sandbox missing "
       "required "
       "key instruction",
       ""},
      {"run_edit_sandbox",
       {{"text", "a"}, {"instruction", "shorter"}},
       "error: pipeline not initialized",
       ""},
      {"test_hotkey",
       {{"modifierKeys", 2u}},
       "error: invalid args `virtualKey` for command `test_hotkey`: command test_hotkey missing required key "
       "virtualKey",
       ""},
      {"test_hotkey",
       {{"modifierKeys", 2u}, {"virtualKey", "65"}},
       "error: invalid args `virtualKey` for command `test_hotkey`: expected an unsigned 32-bit integer, "
       "found a string",
       ""},
      {"detect_focused_app",
       {},
       R"({"class_name":"","title":"","exe_name":"","per_app_mode_index":null})",
       R"({"class_name":"","title":"","exe_name":"","per_app_mode_index":null})"},
  };
  // Arguments are checked before the pipeline is looked up: set_paused with the string "true"
  // reports the wrong type in both passes, while a proper boolean gets as far as the missing
  // pipeline.
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.before) << c.name << " " << c.args.dump();

  core::FakeClock clock;
  // The settings callback holds its own shared pointer to the state, which in turn holds the
  // pipeline, so the two can keep each other alive until the slot is cleared.
  state->set_pipeline(std::make_shared<pipeline::Pipeline>(
      std::make_shared<audio::AudioRecorder>(audio, clock), [s = state] { return s->settings(); },
      std::make_shared<asr::StubBackend>(), clock));
  for (const Case& c : cases) {
    // An empty string marks a row to skip, so it cannot also serve as an expected answer.
    if (c.after.empty()) continue;
    EXPECT_EQ(call(c.name, c.args), c.after) << c.name << " " << c.args.dump();
  }
  // Breaks that ring of shared pointers. It also lets the pipeline go while the local clock it was
  // given still exists, since the state belongs to the fixture and outlives this body.
  state->set_pipeline(nullptr);
}

// The same rule as the pipeline's pick, with a later mode's patterns standing in for a program.
TEST(PerAppModeShadows, EarlierModesCoveringLaterOnes) {
  const fs::path table = fs::path(MURMELO_FIXTURES_DIR) / "per_app_modes" / "shadows.json";
  const json cases = json::parse(testing::read_file(table));
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  // Every case needs the keys "modes", "shadows" and "why", because indexing a const json object
  // requires the key to exist.
  for (const json& c : cases) {
    std::vector<settings::PerAppMode> modes;
    // A row is an array in fixed order: program pattern, class pattern, enabled flag. A value of
    // another type makes get throw and fails the test.
    for (const json& row : c["modes"]) {
      settings::PerAppMode m;
      m.app.exe_pattern = row[0].get<std::string>();
      m.app.class_pattern = row[1].get<std::string>();
      m.enabled = row[2].get<bool>();
      modes.push_back(std::move(m));
    }
    // The expected value is a list of index lists compared element by element, so the order within
    // the fixture counts as well as the numbers. The case's own reason is printed on a mismatch.
    EXPECT_EQ(per_app_mode_shadows(modes), c["shadows"].get<std::vector<std::vector<size_t>>>())
        << c["why"].get<std::string>();
  }
}

}  // namespace
}  // namespace murmelo::commands
