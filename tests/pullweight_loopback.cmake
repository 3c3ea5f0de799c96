# The pullweight install run fed with test rows on a loopback server; built for the tests only.
add_executable(pullweight_loopback fakes/pullweight_loopback.cpp)
target_link_libraries(pullweight_loopback PRIVATE murmelo_pullweight murmelo_warnings)
add_dependencies(integration_tests pullweight_loopback)
