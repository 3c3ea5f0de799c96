// Where the built-in language-model server and its model live in the data home, and whether both are
// installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace murmelo::llm::sidecar {

inline constexpr char kLogTarget[] = "murmelo_lib::services::llm_sidecar";

inline constexpr std::string_view kRuntimeFolder = "llama-b10199";
inline constexpr std::string_view kServerProgram = "llama-server";
inline constexpr std::string_view kModelFile = "Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
inline constexpr uint64_t kModelSize = 2497281120;

// bin/llama-b10199 in the data home.
std::filesystem::path runtime_dir();
// The server program inside the runtime folder.
std::filesystem::path server_program();
// models/llm/Qwen3-4B-Instruct-2507-Q4_K_M.gguf in the data home.
std::filesystem::path model_path();

// The runtime folder is a folder, the program is in it, and the model has exactly its expected size. Any
// error counts as not installed.
bool is_installed();

}  // namespace murmelo::llm::sidecar
