# A tiny voice bundle that the real ONNX Runtime loads (four stages with the voice model's input and output
# names, its configuration, character index and style files), plus broken stages for the error cases;
# generated with Debian's own interpreter, which has python3-onnx.
set(TTS_TEST_BUNDLE_DIR "${CMAKE_CURRENT_BINARY_DIR}/tts-bundle")
set(TTS_TEST_VARIANTS_DIR "${CMAKE_CURRENT_BINARY_DIR}/tts-variants")
add_custom_command(
  OUTPUT "${TTS_TEST_BUNDLE_DIR}/onnx/vocoder.onnx" "${TTS_TEST_VARIANTS_DIR}/vocoder_no_wav.onnx"
  COMMAND /usr/bin/python3 "${CMAKE_CURRENT_SOURCE_DIR}/models/make_tts.py" "${TTS_TEST_BUNDLE_DIR}"
          "${TTS_TEST_VARIANTS_DIR}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/models/make_tts.py"
  COMMENT "Generating the synthetic voice bundle" VERBATIM)
add_custom_target(tts_test_bundle DEPENDS "${TTS_TEST_BUNDLE_DIR}/onnx/vocoder.onnx")
add_dependencies(integration_tests tts_test_bundle)
target_link_libraries(integration_tests PRIVATE murmelo_tts murmelo_platform_fake murmelo_platform_pulse onnxruntime_headers)
target_compile_definitions(integration_tests PRIVATE
  MURMELO_TTS_TEST_BUNDLE_DIR="${TTS_TEST_BUNDLE_DIR}" MURMELO_TTS_TEST_VARIANTS_DIR="${TTS_TEST_VARIANTS_DIR}")
