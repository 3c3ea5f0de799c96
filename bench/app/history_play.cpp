// History's Play, from the click to the first sound out of the speakers: the real shell with the built web UI
// and a real history store, beside the yardsticks a user would otherwise have for the same WAV file: `paplay`
// started at the click, and a bare WebKitGTK page with a plain <audio> element (made at the click). The sound
// is heard where a user hears it: the default sink's monitor, read in 5 ms blocks; the first block with the
// tone in it ends the wait. Run on the private desktop of scripts/test-env:
//
//   scripts/test-env build/bin/bench_history_play [rounds]
//
// It needs the desktop's quick-rendering sinks (the default; not QUICK_SINKS=0): a null sink left to itself
// renders far ahead, and its monitor shows no program's sound in time.
//
// Prints the median (and the spread) of each, and ours as a ratio of each yardstick.
#include <gtk/gtk.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/app_state.h"
#include "core/clock.h"
#include "core/wav.h"
#include "history/history.h"
#include "integration/web_view_driver.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using murmelo::testing::pump_until;
using murmelo::testing::run_js;
using Ms = std::chrono::duration<double, std::milli>;
using Instant = std::chrono::steady_clock::time_point;

Instant now() { return std::chrono::steady_clock::now(); }

// Reads the default sink's monitor on a thread of its own and notes when the sound starts and stops.
class SoundWatch {
 public:
  SoundWatch() {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = kBlock * sizeof(float);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "history-play-bench", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "watch",
                            &format, nullptr, &attr, &error);
    if (stream_ == nullptr) {
      std::fprintf(stderr, "cannot read the sink's monitor: %s\n", pa_strerror(error));
      std::exit(1);
    }
    reader_ = std::thread([this] { read(); });
  }
  ~SoundWatch() {
    stop_ = true;
    reader_.join();
    pa_simple_free(stream_);
  }

  bool loud() const { return loud_; }
  // When the sound last started (valid once loud() has been seen).
  Instant started() const { return Instant(Instant::duration(started_.load())); }

 private:
  static constexpr size_t kBlock = 240;

  void read() {
    std::vector<float> block(kBlock);
    while (!stop_) {
      if (pa_simple_read(stream_, block.data(), block.size() * sizeof(float), nullptr) < 0) return;
      const bool heard =
          std::any_of(block.begin(), block.end(), [](float x) { return std::fabs(x) > 0.02f; });
      if (heard && !loud_) {
        started_ = now().time_since_epoch().count();
        loud_ = true;
      } else if (!heard && loud_) {
        // A whole quiet block inside a 440 Hz tone cannot happen: the sound has ended.
        loud_ = false;
      }
    }
  }

  pa_simple* stream_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> loud_{false};
  std::atomic<Instant::rep> started_{0};
};

void write_tone(const fs::path& path, double seconds) {
  constexpr uint32_t kRate = 16000;
  auto writer = murmelo::core::WavWriter::create(path, kRate);
  std::vector<float> samples(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / kRate));
  }
  if (!writer || !writer->write_samples(samples) || !writer->finalize()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Waits (turning the loop) for quiet, then runs `click` and gives the time from it to the first sound.
template <typename Click>
double time_to_sound(SoundWatch& watch, const char* what, Click click) {
  if (!pump_until([&] { return !watch.loud(); }, std::chrono::seconds(30))) fail("the sound never ended");
  const Instant clicked = now();
  click();
  if (!pump_until([&] { return watch.loud() && watch.started() > clicked; }, std::chrono::seconds(30))) {
    fail(std::string("no sound after the click: ") + what);
  }
  return Ms(watch.started() - clicked).count();
}

struct Series {
  std::string name;
  std::vector<double> ms;
  double median() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  void print() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    std::printf("%-44s median %6.0f ms  (min %4.0f, max %4.0f, n %zu)\n", name.c_str(), median(), s.front(),
                s.back(), s.size());
  }
};

WebKitWebView* bare_view(const fs::path& html) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, nullptr));
  g_object_unref(policies);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  const std::string uri = "file://" + html.string();
  webkit_web_view_load_uri(view, uri.c_str());
  if (!pump_until([&] { return run_js(view, "return document.readyState === 'complete'") == "true"; })) {
    fail("the bare page did not load");
  }
  return view;
}

int run(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 8;
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) fail("no X display");
  murmelo::testing::TempDir home;
  murmelo::testing::ScopedEnv env{"MURMELO_HOME", home.path().string()};
  const fs::path recordings = home.path() / "recordings";
  fs::create_directories(recordings);
  constexpr int kRows = 4;
  for (int i = 0; i < kRows; ++i) write_tone(recordings / ("take" + std::to_string(i) + ".wav"), 0.4);

  auto config = murmelo::shell::generate_context();
  if (!config) fail(config.error().to_string());
  auto state = murmelo::commands::new_app_state();
  auto settings = murmelo::settings::AppSettings::defaults();
  settings.first_run_complete = true;
  state->set_settings(settings);
  auto history = murmelo::history::open();
  if (!history) fail(history.error().to_string());
  state->set_history(*history);
  for (int i = kRows - 1; i >= 0; --i) {
    const std::string text = "Take number " + std::to_string(i) + ".";
    if (!murmelo::history::insert(
            *state->history(),
            {text, text, recordings / ("take" + std::to_string(i) + ".wav"), std::nullopt, 400, false})) {
      fail("cannot write the history");
    }
  }
  state->publish_settings();
  murmelo::shell::ShellOptions options;
  options.config = std::move(config).value();
  options.state = state;
  options.recordings_root = recordings;
  auto shell = murmelo::shell::Shell::create(std::move(options));
  if (!shell->create_configured_windows()) fail("no windows");
  WebKitWebView* main_view = shell->web_view("main");
  GtkWindow* main_window = shell->window("main");
  gtk_window_resize(main_window, 1000, 720);
  gtk_widget_show(GTK_WIDGET(main_window));
  if (!pump_until([&] {
        return run_js(main_view, "return document.querySelectorAll('.mlo-sidebar-item').length") == "12";
      })) {
    fail("the main page did not come up (is the web UI built?)");
  }
  const std::string history_item =
      "[...document.querySelectorAll('.mlo-sidebar-item')].find((b) => "
      "b.textContent.startsWith('Everything'))";
  run_js(main_view, history_item + ".click(); return true");
  const auto play_buttons =
      std::string("[...document.querySelectorAll('button')].filter((b) => b.textContent.trim() === 'Play')");
  if (!pump_until(
          [&] { return run_js(main_view, "return " + play_buttons + ".length") == std::to_string(kRows); })) {
    fail("the History page shows no Play buttons");
  }

  const fs::path bare = home.path() / "bare.html";
  std::ofstream(bare) << "<!doctype html><body>"
                         "<script>function fresh(src) { const a = new Audio(src); document.body.append(a);"
                         " a.onended = () => a.remove(); a.play(); }</script></body>";
  WebKitWebView* bare_page = bare_view(bare);
  SoundWatch watch;
  Series ours{"murmelo History Play", {}};
  Series ours_first{"murmelo History Play, first of the page", {}};
  Series fresh{"bare WebKitGTK: <audio> made at the click", {}};
  Series paplay{"paplay", {}};
  for (int round = 0; round < rounds; ++round) {
    const int row = round % kRows;
    const std::string wav = (recordings / ("take" + std::to_string(row) + ".wav")).string();
    (round == 0 ? ours_first : ours).ms.push_back(time_to_sound(watch, "ours", [&] {
      run_js(main_view, play_buttons + "[" + std::to_string(row) + "].click(); return true");
    }));
    // Ends when the row offers Play again and its sound is over.
    if (!pump_until([&] {
          return !watch.loud() &&
                 run_js(main_view, "return " + play_buttons + ".length") == std::to_string(kRows);
        })) {
      fail("the row never came back to Play");
    }
    fresh.ms.push_back(time_to_sound(watch, "fresh", [&] {
      run_js(bare_page, "fresh('recordings/take" + std::to_string(row) + ".wav'); return true");
    }));
    paplay.ms.push_back(time_to_sound(watch, "paplay", [&] {
      pid_t pid = 0;
      std::vector<char*> args{const_cast<char*>("paplay"), const_cast<char*>(wav.c_str()), nullptr};
      if (posix_spawnp(&pid, "paplay", nullptr, nullptr, args.data(), environ) != 0) {
        fail("cannot start paplay");
      }
      std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    }));
  }
  pump_until([&] { return !watch.loud(); }, std::chrono::seconds(30));

  ours_first.print();
  ours.print();
  fresh.print();
  paplay.print();
  std::printf("ratio ours / <audio> made at the click: %.2f\n", ours.median() / fresh.median());
  std::printf("ratio ours / paplay:                   %.2f\n", ours.median() / paplay.median());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
