# The pipeline object.
murmelo_library(murmelo_pipeline pipeline.cpp)
target_link_libraries(murmelo_pipeline PUBLIC murmelo_audio murmelo_asr murmelo_core)
