# The recorder and its block handlers.
murmelo_library(murmelo_audio audio.cpp)
target_link_libraries(murmelo_audio PUBLIC murmelo_platform_audio murmelo_data_home murmelo_core)

# The output-device choice shared by the cues and read-aloud.
murmelo_library(murmelo_audio_devices audio_devices.cpp)
target_link_libraries(murmelo_audio_devices PUBLIC murmelo_platform_audio murmelo_core)

# Cue playback lives beside cue synthesis; it needs the device layer's interface only.
target_link_libraries(murmelo_cues PUBLIC murmelo_audio_devices murmelo_platform_audio)
