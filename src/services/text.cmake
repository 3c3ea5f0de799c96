# Text shaping: compiled dictionary and snippet rules, spoken editing commands.
murmelo_library(murmelo_text text_rule.cpp dictionary.cpp snippets.cpp voice_commands.cpp)
target_link_libraries(murmelo_text PUBLIC murmelo_core murmelo_settings)
