# The microphone-test commands.
murmelo_library(murmelo_mic_test commands/mic_test.cpp)
target_link_libraries(murmelo_mic_test PUBLIC murmelo_pipeline murmelo_audio murmelo_app_state murmelo_settings murmelo_core)
