# The model catalogue, shared by the application's downloads and the console download tool. The two hosts
# are build settings; the paths below them are fixed in the catalogue.
set(MURMELO_MODEL_HOST "huggingface.co" CACHE STRING "Host of the model hosting service the catalogue fetches from")
set(MURMELO_RELEASE_HOST "github.com" CACHE STRING "Host of the code hosting service's release downloads")
murmelo_library(murmelo_catalogue catalogue.cpp)
target_link_libraries(murmelo_catalogue PUBLIC murmelo_asr_model murmelo_core)
target_compile_definitions(murmelo_catalogue PRIVATE
  MURMELO_MODEL_HOST="${MURMELO_MODEL_HOST}"
  MURMELO_RELEASE_HOST="${MURMELO_RELEASE_HOST}")
