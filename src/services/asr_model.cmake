# The speech models, their folders and the bundle checks: shared by the engines and the console download tool.
murmelo_library(murmelo_asr_model asr_model.cpp)
target_link_libraries(murmelo_asr_model PUBLIC murmelo_data_home murmelo_core)
