# The recorder and its block handlers.
murmelo_library(murmelo_audio audio.cpp)
target_link_libraries(murmelo_audio PUBLIC murmelo_platform_audio murmelo_data_home murmelo_core)

# The output-device choice shared by the cues and read-aloud.
murmelo_library(murmelo_audio_devices audio_devices.cpp)
target_link_libraries(murmelo_audio_devices PUBLIC murmelo_platform_audio murmelo_core)

# Cue playback: the cues rendered on an output device. Kept apart from the synthesis, which the console tool
# uses without any device layer.
murmelo_library(murmelo_cue_playback cue_playback.cpp)
target_link_libraries(murmelo_cue_playback PUBLIC murmelo_cues murmelo_audio_devices murmelo_platform_audio)
