// Process-wide set-up of the desktop application that must come before everything else: the failure
// hook that writes every escaped failure to the log, the terminate handler, and the location of the ONNX
// Runtime library for speech synthesis.
#pragma once

#include <filesystem>
#include <string>

#include "core/panic.h"

namespace murmelo::app {

inline constexpr char kOrtLibraryName[] = "libonnxruntime.so";
inline constexpr char kOrtEnvVar[] = "ORT_DYLIB_PATH";

// Writes "PANIC: {payload}" at error level with the fields `thread` and `location`.
void log_panic(const core::PanicInfo& info);

// Installs a hook that logs every failure and then hands it to the hook it replaced; and a terminate
// handler that reports the failure the same way, writes out the log and ends the process with code 101.
void install_panic_hook();

// The start line's text: "{product} v{version} starting".
std::string start_line(const std::string& product, const std::string& version);

// Points ORT_DYLIB_PATH at the library next to the executable (else in its "resources" folder) unless the
// variable is already set; logs what it did. `exe_folder` empty: the executable's path could not be read.
void locate_onnxruntime(const std::filesystem::path& exe_folder);

// The running executable's folder, empty when /proc/self/exe cannot be read.
std::filesystem::path executable_folder();

}  // namespace murmelo::app
