/*
 * Loads the ONNX Runtime library with dlopen and wraps its C API. The first api() call runs
 * load_runtime() under a mutex, which sets g_env, and then publishes the API table through g_api;
 * loaded_api() and environment() read that state without the lock. Tensors and sessions are made
 * through api(), so their release code can count on a loaded table. A run borrows its input
 * tensors and yields an owned output, which read_f32() copies into plain vectors. A failed runtime
 * call hands back an OrtStatus, which take_message() turns into text and frees.
 */
#include "tts/onnx.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"

namespace murmelo::tts::onnx {
namespace {

std::mutex g_load_mutex;
// Doubles as the "loaded" flag: a thread that reads a non-null table with acquire order also sees
// the g_env written before it.
std::atomic<const OrtApi*> g_api{nullptr};
OrtEnv* g_env = nullptr;  // written once under g_load_mutex, before g_api is published

// The runtime's message on one line: an error of a speak is shown as a single line.
std::string message_of(const OrtApi* api, OrtStatus* status) {
  // A null status means success. It returns before `api` is used, so a call's result can be passed
  // straight in.
  if (status == nullptr) return {};
  const char* text = api->GetErrorMessage(status);
  // The text belongs to the status, so it is copied before the status is released.
  std::string message = text != nullptr ? text : "";
  api->ReleaseStatus(status);
  // Each line break becomes one space, and trailing spaces are then dropped: "bad\nshape\n" turns
  // into "bad shape".
  std::replace_if(
      message.begin(), message.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return message;
}

core::log::Level level_of(OrtLoggingLevel severity) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      return core::log::Level::trace;
    case ORT_LOGGING_LEVEL_INFO:
      return core::log::Level::info;
    case ORT_LOGGING_LEVEL_WARNING:
      return core::log::Level::warn;
    // Takes in the runtime's error and fatal severities, and any value not listed above.
    default:
      return core::log::Level::error;
  }
}

// The runtime's log lines, passed on under their own target; the filter decides what is written.
void ORT_API_CALL route_log(void* /*param*/, OrtLoggingLevel severity, const char* /*category*/,
                            const char* /*logid*/, const char* /*code_location*/,
                            const char* message) noexcept {
  try {
    const core::log::Level level = level_of(severity);
    if (!core::log::enabled(level, kLogTarget)) return;
    core::log::write(level, kLogTarget, message != nullptr ? message : "");
  } catch (...) {  // nothing may unwind into the runtime
  }
}

// The folder of the running program, whatever the working directory is. An unreadable link gives
// an empty path, which library_path() tests for.
std::filesystem::path executable_folder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// Owns a dlopen handle until released on success.
struct Library {
  void* handle = nullptr;
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

// Called by api() with g_load_mutex held. Until the handle is cleared near the end, each early
// return closes the library again through `lib`, so `refuse` has to build its text from copies or
// from strings still mapped at that point.
core::Result<const OrtApi*> load_runtime() {
  const std::filesystem::path path = library_path();
  const std::string where = core::path_text(path);
  auto refuse = [&](std::string why) {
    return core::Error(fmt::format("cannot use the ONNX Runtime library {}: {}", where, why));
  };

  Library lib;
  // RTLD_NOW resolves the symbols here, so an incomplete library fails at this call and not in the
  // middle of a synthesis. RTLD_LOCAL keeps its symbols from satisfying libraries loaded later.
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    const char* why = dlerror();
    return refuse(why != nullptr ? why : "it could not be loaded");
  }
  using GetApiBase = const OrtApiBase* (*)();
  // The one symbol looked up by name; everything else is reached through the table it leads to.
  auto* get_api_base = reinterpret_cast<GetApiBase>(dlsym(lib.handle, "OrtGetApiBase"));
  if (get_api_base == nullptr) return refuse("it has no OrtGetApiBase entry");
  const OrtApiBase* base = get_api_base();
  if (base == nullptr) return refuse("OrtGetApiBase returned nothing");
  const char* raw_version = base->GetVersionString();
  const std::string version = raw_version != nullptr ? raw_version : "";
  // Checked before the table is requested, so an old library is refused with its version number. A
  // missing version string is refused too and shown as "unknown".
  if (!version_accepted(version)) {
    return refuse(fmt::format("version {} is older than {}.{}", version.empty() ? "unknown" : version,
                              kMinMajor, kMinMinor));
  }
  // The trailing dot in the prefix matters: "1.24.3" matches "1.24." and stays quiet, while
  // "1.28.2" or "1.240.0" does not and is logged.
  if (version.rfind(fmt::format("{}.{}.", kMinMajor, kMinMinor), 0) != 0) {
    core::log::info(kLogTarget, fmt::format("ONNX Runtime {} is newer than {}.{}; using its API version {}",
                                            version, kMinMajor, kMinMinor, kApiVersion));
  }
  // The runtime returns null for an API version it does not know.
  const OrtApi* api = base->GetApi(kApiVersion);
  if (api == nullptr) return refuse(fmt::format("it does not offer API version {}", kApiVersion));

  // The environment lives for the rest of the process, shared by every session. Telemetry stays off:
  // nothing the engine does may leave the machine. The runtime keeps one environment per process: when the
  // speech recogniser's library made it first and still holds it, that one comes back with its own logger,
  // and the runtime's messages go where that logger sends them.
  OrtEnv* env = nullptr;
  // Verbose here lets all messages through to route_log, so the level is chosen by our own log
  // filter alone.
  if (OrtStatus* status =
          api->CreateEnvWithCustomLogger(route_log, nullptr, ORT_LOGGING_LEVEL_VERBOSE, "default", &env)) {
    return refuse(fmt::format("creating its environment failed: {}", message_of(api, status)));
  }
  if (OrtStatus* status = api->DisableTelemetryEvents(env)) message_of(api, status);
  lib.handle = nullptr;  // the library stays loaded for the life of the process
  // Set before the return, since api() publishes the table right afterwards and readers of g_env
  // rely on that order.
  g_env = env;
  return api;
}

}  // namespace

std::filesystem::path library_path() {
  const char* env = std::getenv(kDylibPathEnv);
  // An empty variable counts as unset.
  std::filesystem::path path = env != nullptr && *env != '\0' ? std::filesystem::path(env)
                                                              : std::filesystem::path(kDefaultLibraryName);
  // With the program in /opt/app, "libonnxruntime.so" becomes /opt/app/libonnxruntime.so if that
  // exists; otherwise the bare name goes to dlopen, which searches the system's library folders.
  // An absolute path is returned as it stands.
  if (path.is_relative()) {
    const std::filesystem::path folder = executable_folder();
    std::filesystem::path beside = folder / path;
    std::error_code ec;
    // Without the test for an empty folder, `beside` would equal the relative path and be looked
    // up in the working directory.
    if (!folder.empty() && std::filesystem::exists(beside, ec)) return beside;
  }
  return path;
}

// Compares numbers, not text: "1.9.0" gives minor 9, below 24, and is refused, while "1.28.2" and
// "2.0" pass. What follows the minor number is ignored.
bool version_accepted(std::string_view version) {
  int major = 0;
  int minor = 0;
  const char* end = version.data() + version.size();
  auto [p, ec] = std::from_chars(version.data(), end, major);
  // The end is tested before *p is read, as the view need not be terminated. "1" and an empty
  // string fail here.
  if (ec != std::errc() || p == end || *p != '.') return false;
  auto [q, ec2] = std::from_chars(p + 1, end, minor);
  if (ec2 != std::errc()) return false;
  return major > kMinMajor || (major == kMinMajor && minor >= kMinMinor);
}

core::Result<const OrtApi*> api() {
  // The usual path once loaded: one atomic read and no lock.
  if (const OrtApi* loaded = g_api.load(std::memory_order_acquire)) return loaded;
  std::lock_guard lock(g_load_mutex);
  // Another thread may have finished loading while this one waited for the lock; without this
  // second look the library would be loaded twice.
  if (const OrtApi* loaded = g_api.load(std::memory_order_acquire)) return loaded;
  MURMELO_TRY_ASSIGN(const OrtApi* loaded, load_runtime());
  // Reached only on success, so a failed load leaves g_api null. The release order pairs with the
  // acquire loads and makes g_env visible with the table.
  g_api.store(loaded, std::memory_order_release);
  return loaded;
}

const OrtApi* loaded_api() { return g_api.load(std::memory_order_acquire); }

// g_env is read only after the table has been seen, which keeps the plain pointer free of a race
// with the loading thread.
const OrtEnv* environment() { return loaded_api() != nullptr ? g_env : nullptr; }

// A non-null status can only come from a loaded table, so loaded_api() is non-null whenever
// message_of() uses it.
std::string take_message(OrtStatus* status) { return message_of(loaded_api(), status); }

void Value::reset() {
  if (value_ != nullptr) loaded_api()->ReleaseValue(value_);
  // Cleared so that a later reset(), from the destructor or a move assignment, does not release
  // the same value twice.
  value_ = nullptr;
}

namespace {

// Needs a loaded table, which tensor_over() ensures by calling api() first.
const OrtMemoryInfo* cpu_memory() {
  // Made once and kept: every tensor over our own memory points at it.
  static const OrtMemoryInfo* info = [] {
    OrtMemoryInfo* made = nullptr;
    if (OrtStatus* status = loaded_api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &made)) {
      take_message(status);
      return static_cast<OrtMemoryInfo*>(nullptr);
    }
    return made;
  }();
  return info;
}

template <class T>
core::Result<Value> tensor_over(std::span<const T> data, std::span<const int64_t> shape,
                                ONNXTensorElementDataType type) {
  // Uses api() rather than loaded_api(), so making a tensor may be what first loads the runtime.
  MURMELO_TRY_ASSIGN(const OrtApi* ort, api());
  const OrtMemoryInfo* memory = cpu_memory();
  if (memory == nullptr) return core::Error("the runtime could not describe CPU memory");
  // The runtime reads the memory only; an empty tensor still needs a valid address.
  static T empty{};
  // The C API takes a mutable pointer, hence the const_cast.
  void* p = data.empty() ? static_cast<void*>(&empty) : const_cast<T*>(data.data());
  OrtValue* value = nullptr;
  // The length is in bytes: three int64 values are 3 × 8 = 24. The value refers to `p` and makes
  // no copy.
  if (OrtStatus* status = ort->CreateTensorWithDataAsOrtValue(memory, p, data.size() * sizeof(T),
                                                              shape.data(), shape.size(), type, &value)) {
    return core::Error(take_message(status));
  }
  return Value(value);
}

// Releases an OrtTensorTypeAndShapeInfo.
struct ShapeInfo {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  ~ShapeInfo() {
    if (info != nullptr) loaded_api()->ReleaseTensorTypeAndShapeInfo(info);
  }
};

}  // namespace

core::Result<Value> tensor_f32(std::span<const float> data, std::span<const int64_t> shape) {
  return tensor_over(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

core::Result<Value> tensor_i64(std::span<const int64_t> data, std::span<const int64_t> shape) {
  return tensor_over(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

core::Result<TensorF32> read_f32(const Value& value) {
  const OrtApi* ort = loaded_api();
  if (ort == nullptr || !value) return core::Error("no value");
  int is_tensor = 0;
  if (OrtStatus* status = ort->IsTensor(value.get(), &is_tensor)) return core::Error(take_message(status));
  if (is_tensor == 0) return core::Error("the value is not a tensor");
  // Declared before the query that fills it, so each return below releases the shape information.
  ShapeInfo shape;
  if (OrtStatus* status = ort->GetTensorTypeAndShape(value.get(), &shape.info))
    return core::Error(take_message(status));
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (OrtStatus* status = ort->GetTensorElementType(shape.info, &type))
    return core::Error(take_message(status));
  // Checked before the data is cast to float, as other element types would be read as meaningless
  // numbers.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return core::Error(
        fmt::format("the tensor holds elements of type {}, not 32-bit floats", static_cast<int>(type)));
  }
  // The rank comes first because GetDimensions writes into an array the caller has sized. A scalar
  // has rank 0, an empty shape and one element.
  size_t rank = 0;
  if (OrtStatus* status = ort->GetDimensionsCount(shape.info, &rank))
    return core::Error(take_message(status));
  TensorF32 out;
  out.shape.resize(rank);
  if (OrtStatus* status = ort->GetDimensions(shape.info, out.shape.data(), rank)) {
    return core::Error(take_message(status));
  }
  size_t count = 0;
  if (OrtStatus* status = ort->GetTensorShapeElementCount(shape.info, &count))
    return core::Error(take_message(status));
  void* data = nullptr;
  // A tensor with a zero dimension has no elements; its data stays empty and no pointer is
  // requested.
  if (count > 0) {
    if (OrtStatus* status = ort->GetTensorMutableData(value.get(), &data))
      return core::Error(take_message(status));
    const auto* floats = static_cast<const float*>(data);
    // Copied, so the result stays valid after `value` is released.
    out.data.assign(floats, floats + count);
  }
  return out;
}

core::Result<std::unique_ptr<Session>> Session::load(const std::filesystem::path& folder,
                                                     std::string_view file) {
  const std::filesystem::path path = folder / file;
  const std::string where = core::path_text(path);
  auto load_error = [&](const std::string& message) {
    return core::Error(fmt::format("load {}: {}", where, message));
  };

  core::Result<const OrtApi*> loaded = api();
  if (!loaded) return load_error(loaded.error().to_string());
  const OrtApi* ort = *loaded;

  // Options: only the device policy is set; threads, optimisation and memory stay at the runtime's defaults.
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* status = ort->CreateSessionOptions(&options)) {
    return core::Error(fmt::format("session builder: {}", take_message(status)));
  }
  // Frees the options on each way out, success included; the session does not need them once it is
  // created.
  const std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options_owner(
      options, [](OrtSessionOptions* o) { loaded_api()->ReleaseSessionOptions(o); });
  if (OrtStatus* status =
          ort->SessionOptionsSetEpSelectionPolicy(options, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY)) {
    return core::Error(fmt::format("session builder (device policy): {}", take_message(status)));
  }

  struct stat st {};
  // Tested ahead of CreateSession so that a missing model gives this plain message instead of the
  // runtime's own.
  if (::stat(path.c_str(), &st) != 0) return load_error(fmt::format("File at `{}` does not exist", where));
  OrtSession* raw = nullptr;
  if (OrtStatus* status = ort->CreateSession(g_env, path.c_str(), options, &raw)) {
    return load_error(take_message(status));
  }
  // Takes ownership at once: if reading the names below fails, the session is released with it.
  std::unique_ptr<Session> session(new Session(raw));

  // The runtime's shared default allocator; it is borrowed and must not be released here.
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* status = ort->GetAllocatorWithDefaultOptions(&allocator))
    return load_error(take_message(status));
  // OrtApi is a struct of function pointers, so pointers to its members let one lambda list both
  // the inputs and the outputs.
  auto names = [&](auto count_fn, auto name_fn, std::vector<std::string>& out) -> core::Status {
    size_t count = 0;
    if (OrtStatus* status = (ort->*count_fn)(raw, &count)) return core::Error(take_message(status));
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      if (OrtStatus* status = (ort->*name_fn)(raw, i, allocator, &name))
        return core::Error(take_message(status));
      out.emplace_back(name);
      // The name was allocated by the runtime and goes back to the same allocator after the copy
      // above. take_message() is used for releasing a possible failure status; its text is
      // dropped.
      take_message(ort->AllocatorFree(allocator, name));
    }
    return {};
  };
  if (core::Status s =
          names(&OrtApi::SessionGetInputCount, &OrtApi::SessionGetInputName, session->input_names_);
      !s) {
    return load_error(s.error().to_string());
  }
  if (core::Status s =
          names(&OrtApi::SessionGetOutputCount, &OrtApi::SessionGetOutputName, session->output_names_);
      !s) {
    return load_error(s.error().to_string());
  }
  return session;
}

Session::~Session() {
  if (session_ != nullptr) loaded_api()->ReleaseSession(session_);
}

core::Result<Value> Session::run(std::span<const NamedInput> inputs, const char* output) const {
  // No null test is needed: a Session exists only after load() has obtained the table.
  const OrtApi* ort = loaded_api();
  std::vector<const char*> names;
  std::vector<const OrtValue*> values;
  names.reserve(inputs.size());
  values.reserve(inputs.size());
  // Builds two parallel arrays, since the C call pairs names[i] with values[i]. Both hold borrowed
  // pointers, so the names and tensors must outlive the call, and each input.value must be
  // non-null.
  for (const NamedInput& input : inputs) {
    names.push_back(input.name);
    values.push_back(input.value->get());
  }
  // Left null so that the runtime allocates the output itself; the returned Value then owns it.
  OrtValue* result = nullptr;
  if (OrtStatus* status =
          ort->Run(session_, nullptr, names.data(), values.data(), values.size(), &output, 1, &result)) {
    return core::Error(take_message(status));
  }
  return Value(result);
}

}  // namespace murmelo::tts::onnx
