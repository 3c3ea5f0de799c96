/*
 * Builds the paths of the built-in server and its model from the data home on every call and tests
 * the disk for them, keeping nothing between calls.
 */
#include "llm/sidecar_paths.h"

#include <system_error>

#include "settings/data_dir.h"

namespace murmelo::llm::sidecar {

namespace fs = std::filesystem;

fs::path runtime_dir() { return settings::data_dir() / "bin" / kRuntimeFolder; }

fs::path server_program() { return runtime_dir() / kServerProgram; }

fs::path model_path() { return settings::data_dir() / "models" / "llm" / kModelFile; }

bool is_installed() {
  std::error_code ec;
  if (!fs::is_directory(runtime_dir(), ec)) return false;
  (void)fs::status(server_program(), ec);
  if (ec || !fs::exists(server_program(), ec)) return false;
  const auto size = fs::file_size(model_path(), ec);
  // A missing model sets ec, so its size is not compared.
  return !ec && size == kModelSize;
}

}  // namespace murmelo::llm::sidecar
