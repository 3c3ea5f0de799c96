# Speech recognition: the engines on sherpa-onnx, resampling, the engine slots and the recognition ladder.
include(NpmDeps)

# sherpa-onnx's C library and the ONNX Runtime it was built against, from the pinned npm package. Both sit
# next to the programs (bin/), which find them through RPATH $ORIGIN.
set(SHERPA_ONNX_NPM_VERSION 2.0.3)
npm_fetch_tarball(sherpa-onnx-linux-x64 ${SHERPA_ONNX_NPM_VERSION}
  7db826dabf368aacc5bb63a918948d5aff206d01730c1153e5918ba67d705880 _sherpa_tgz)
set(_sherpa_dir "${CMAKE_BINARY_DIR}/npm/sherpa-onnx-linux-x64")
npm_extract("${_sherpa_tgz}" "${_sherpa_dir}" ".extracted-${SHERPA_ONNX_NPM_VERSION}"
  package/libsherpa-onnx-c-api.so package/libonnxruntime.so)
file(MAKE_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
foreach(_lib libsherpa-onnx-c-api.so libonnxruntime.so)
  file(COPY_FILE "${_sherpa_dir}/package/${_lib}" "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${_lib}" ONLY_IF_DIFFERENT)
endforeach()

add_library(sherpa_onnx_c_api SHARED IMPORTED GLOBAL)
set_target_properties(sherpa_onnx_c_api PROPERTIES
  IMPORTED_LOCATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libsherpa-onnx-c-api.so"
  IMPORTED_SONAME libsherpa-onnx-c-api.so
  INTERFACE_INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/third_party")
# Every program that links the engines looks for both libraries in its own folder: RPATH $ORIGIN. The option
# goes through a response file because a literal $ in a link option does not survive Ninja and the shell.
set(_origin_rsp "${CMAKE_BINARY_DIR}/rpath-origin.rsp")
file(CONFIGURE OUTPUT "${_origin_rsp}" CONTENT "-Wl,-rpath,$ORIGIN\n" @ONLY)
set_property(TARGET sherpa_onnx_c_api PROPERTY INTERFACE_LINK_OPTIONS
  "@${_origin_rsp}" "LINKER:-rpath-link,${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")

murmelo_library(murmelo_asr
  asr.cpp asr_resample.cpp asr_sherpa.cpp asr_parakeet.cpp asr_whisper.cpp asr_omni.cpp asr_cohere.cpp
  asr_slots.cpp)
target_link_libraries(murmelo_asr PUBLIC murmelo_asr_model murmelo_settings murmelo_core sherpa_onnx_c_api)

murmelo_library(murmelo_asr_ladder asr_ladder.cpp)
target_link_libraries(murmelo_asr_ladder PUBLIC murmelo_asr murmelo_core)
