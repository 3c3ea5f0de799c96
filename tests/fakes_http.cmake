# The scripted loopback HTTP server the download tests talk to.
add_library(murmelo_fake_http STATIC fakes/fake_http_server.cpp)
target_include_directories(murmelo_fake_http PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(murmelo_fake_http PUBLIC Threads::Threads PRIVATE murmelo_warnings)
target_link_libraries(integration_tests PRIVATE murmelo_fake_http)
