# The dictation history in history.db.
murmelo_library(murmelo_history history.cpp)
target_link_libraries(murmelo_history PUBLIC murmelo_core murmelo_data_home murmelo_settings)
