# Tiny synthetic speech models that the real sherpa-onnx loads and decodes: an OmniLingual-style CTC model
# and a Parakeet-style TDT transducer, generated with Debian's own interpreter (it has python3-onnx; a
# python3 earlier on PATH may not).
set(ASR_TEST_MODELS_DIR "${CMAKE_CURRENT_BINARY_DIR}/asr-models")
set(_debian_python /usr/bin/python3)
add_custom_command(
  OUTPUT "${ASR_TEST_MODELS_DIR}/omni/model.int8.onnx" "${ASR_TEST_MODELS_DIR}/omni/tokens.txt"
  COMMAND ${_debian_python} "${CMAKE_CURRENT_SOURCE_DIR}/models/make_omni.py" "${ASR_TEST_MODELS_DIR}/omni"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/models/make_omni.py"
  COMMENT "Generating the synthetic CTC test model" VERBATIM)
add_custom_command(
  OUTPUT "${ASR_TEST_MODELS_DIR}/tdt/encoder.int8.onnx" "${ASR_TEST_MODELS_DIR}/tdt/decoder.int8.onnx"
         "${ASR_TEST_MODELS_DIR}/tdt/joiner.int8.onnx" "${ASR_TEST_MODELS_DIR}/tdt/tokens.txt"
  COMMAND ${_debian_python} "${CMAKE_CURRENT_SOURCE_DIR}/models/make_tdt.py" "${ASR_TEST_MODELS_DIR}/tdt"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/models/make_tdt.py"
  COMMENT "Generating the synthetic transducer test model" VERBATIM)
add_custom_target(asr_test_models DEPENDS
  "${ASR_TEST_MODELS_DIR}/omni/model.int8.onnx" "${ASR_TEST_MODELS_DIR}/tdt/encoder.int8.onnx")
add_dependencies(integration_tests asr_test_models)
target_compile_definitions(integration_tests PRIVATE MURMELO_ASR_TEST_MODELS_DIR="${ASR_TEST_MODELS_DIR}")
