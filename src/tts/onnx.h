// ONNX Runtime, loaded at run time: the library found beside the programs, the one process-wide
// environment whose log goes into ours, sessions, and tensors, each C object in an owner that releases it.
// Only the voice engine's own sources include this header.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace murmelo::tts::onnx {

// The API table we ask the library for; any runtime from 1.24 on serves it.
inline constexpr uint32_t kApiVersion = 24;
inline constexpr int kMinMajor = 1;
inline constexpr int kMinMinor = 24;

// The environment variable naming the runtime library, and the name used when it is unset.
inline constexpr char kDylibPathEnv[] = "ORT_DYLIB_PATH";
inline constexpr char kDefaultLibraryName[] = "libonnxruntime.so";

// The target under which the runtime's own messages reach our log.
inline constexpr char kLogTarget[] = "onnxruntime";

// The library path as the environment gives it; a relative one resolved against the executable's folder
// when a file is there, else left for the system loader.
std::filesystem::path library_path();

// Whether a runtime version ("1.28.2") is one we accept: 1.24 or newer.
bool version_accepted(std::string_view version);

// The API table of the process's runtime, loading the library and creating the environment on the first
// call that succeeds. A failure names the library path and leaves the next call free to try again.
core::Result<const OrtApi*> api();

// The table once `api()` has succeeded; nullptr before.
const OrtApi* loaded_api();

// The process's environment once `api()` has succeeded; nullptr before. Owned here for the life of the
// process.
const OrtEnv* environment();

// The message of a failed call; releases `status`. Empty for a null status.
std::string take_message(OrtStatus* status);

// An owned OrtValue.
class Value {
 public:
  Value() = default;
  explicit Value(OrtValue* value) : value_(value) {}
  Value(Value&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { reset(); }

  OrtValue* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  void reset();
  OrtValue* value_ = nullptr;
};

// A tensor over memory the caller keeps alive and unchanged for the tensor's whole life.
core::Result<Value> tensor_f32(std::span<const float> data, std::span<const int64_t> shape);
core::Result<Value> tensor_i64(std::span<const int64_t> data, std::span<const int64_t> shape);

// A tensor's contents, copied out.
struct TensorF32 {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// The f32 tensor held by `value`; an error when it is no tensor or another element type.
core::Result<TensorF32> read_f32(const Value& value);

// One input of a run: its name and the tensor.
struct NamedInput {
  const char* name;
  const Value* value;
};

// An owned inference session with its input and output names.
class Session {
 public:
  // "load {path}: …" when the file is missing or the runtime refuses it; the options' own failures name
  // the session-builder step.
  static core::Result<std::unique_ptr<Session>> load(const std::filesystem::path& folder,
                                                     std::string_view file);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs with the inputs in the order given and returns the output called `output`; the error is the
  // runtime's message.
  core::Result<Value> run(std::span<const NamedInput> inputs, const char* output) const;

  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  explicit Session(OrtSession* session) : session_(session) {}

  OrtSession* session_ = nullptr;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

}  // namespace murmelo::tts::onnx
