# Forwarders from channels to UI events.
murmelo_library(murmelo_forwarders forwarders.cpp)
target_link_libraries(murmelo_forwarders PUBLIC murmelo_audio murmelo_core)
