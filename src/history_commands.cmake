# The history commands of the web UI (the dispatcher binds them by name).
murmelo_library(murmelo_history_commands commands/history.cpp)
target_link_libraries(murmelo_history_commands PUBLIC murmelo_app_state murmelo_history murmelo_core)
