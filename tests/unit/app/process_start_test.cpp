/*
 * Checks two early steps of the process: how a panic is logged and how the ONNX Runtime library is
 * found. locate_onnxruntime gives its result through an environment variable, so each of its tests
 * holds a ScopedEnv that restores the earlier value, and the folders it searches are temporary.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/process_start.h"
#include "core/thread.h"
#include "log_capture.h"
#include "test_support.h"

namespace murmelo::app {
namespace {

namespace fs = std::filesystem;

TEST(LogPanic, PayloadThreadAndLocation) {
  testing::LogCapture logs;
  log_panic(core::PanicInfo{"index out of range"});
  // A panic without a text payload still gets a line, with fixed words in place of the message.
  log_panic(core::PanicInfo{std::nullopt});
  auto t = core::NamedThread::start("HotkeyMessageLoop", [] { log_panic(core::PanicInfo{"boom"}); });
  ASSERT_TRUE(t);
  t->join();
  // A plain std::thread sets no name, so the log has to fall back to a placeholder.
  std::thread([] { log_panic(core::PanicInfo{"anonymous"}); }).join();
  EXPECT_TRUE(logs.contains("ERROR PANIC: index out of range thread=\"main\" location=\"unknown\""));
  EXPECT_TRUE(logs.contains("ERROR PANIC: non-string panic payload thread=\"main\""));
  EXPECT_TRUE(logs.contains("ERROR PANIC: boom thread=\"HotkeyMessageLoop\""));
  EXPECT_TRUE(logs.contains("ERROR PANIC: anonymous thread=\"<unnamed>\""));
}

TEST(LocateOnnxRuntime, LeavesASetVariableAlone) {
  testing::LogCapture logs;
  // An empty value still counts as set; testing for non-empty text would overwrite it.
  testing::ScopedEnv env(kOrtEnvVar, "");
  locate_onnxruntime("/nowhere");
  EXPECT_STREQ(std::getenv(kOrtEnvVar), "");
  EXPECT_TRUE(logs.contains("ORT_DYLIB_PATH already set — leaving it as-is"));
}

TEST(LocateOnnxRuntime, PrefersTheLibraryNextToTheProgram) {
  testing::TempDir dir;
  testing::ScopedEnv env(kOrtEnvVar, std::nullopt);
  testing::write_file(dir.path() / "resources" / kOrtLibraryName, "");
  testing::LogCapture logs;
  locate_onnxruntime(dir.path());
  EXPECT_EQ(std::string(std::getenv(kOrtEnvVar)), (dir.path() / "resources" / kOrtLibraryName).string());
  testing::write_file(dir.path() / kOrtLibraryName, "");
  // The first call has set the variable, and a set variable is left alone, so it is cleared before
  // the second search. With both copies present, the one directly in the folder wins over
  // resources.
  unsetenv(kOrtEnvVar);
  locate_onnxruntime(dir.path());
  EXPECT_EQ(std::string(std::getenv(kOrtEnvVar)), (dir.path() / kOrtLibraryName).string());
}

TEST(LocateOnnxRuntime, WarnsWhenItIsMissing) {
  testing::TempDir dir;
  testing::ScopedEnv env(kOrtEnvVar, std::nullopt);
  testing::LogCapture logs;
  locate_onnxruntime(dir.path());
  EXPECT_EQ(std::getenv(kOrtEnvVar), nullptr);
  EXPECT_TRUE(logs.contains(std::string(kOrtLibraryName) + " not found next to " + dir.path().string() +
                            " — TTS will be unavailable until it is present"));
  // An empty folder stands for a program path that could not be found out, which has its own
  // message.
  locate_onnxruntime({});
  EXPECT_TRUE(logs.contains("could not resolve current exe path to locate libonnxruntime.so"));
}

}  // namespace
}  // namespace murmelo::app
