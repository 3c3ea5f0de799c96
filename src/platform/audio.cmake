# The audio device layer: the interface, the sound-server implementation and the fake for tests.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MURMELO_LIBPULSE REQUIRED IMPORTED_TARGET libpulse)

murmelo_library(murmelo_platform_audio audio_host.cpp)
target_link_libraries(murmelo_platform_audio PUBLIC murmelo_core)

murmelo_library(murmelo_platform_audio_pulse audio_host_pulse.cpp)
target_link_libraries(murmelo_platform_audio_pulse PUBLIC murmelo_platform_audio murmelo_core
  PRIVATE PkgConfig::MURMELO_LIBPULSE)

murmelo_library(murmelo_platform_audio_fake audio_host_fake.cpp)
target_link_libraries(murmelo_platform_audio_fake PUBLIC murmelo_platform_audio murmelo_core)
