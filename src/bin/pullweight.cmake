# pullweight: the install run as a library, so the tests' loopback harness runs the very same code, and
# the thin program around it.
find_package(CURL REQUIRED)
murmelo_library(murmelo_pullweight pullweight_run.cpp pullweight_fetch.cpp)
target_link_libraries(murmelo_pullweight PUBLIC
  murmelo_console murmelo_catalogue murmelo_asr_model murmelo_data_home murmelo_sha256 murmelo_core CURL::libcurl)

murmelo_program(pullweight pullweight.cpp)
target_link_libraries(pullweight PRIVATE murmelo_pullweight)
