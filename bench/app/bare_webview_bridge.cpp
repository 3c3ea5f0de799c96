// Hands the C yardstick murmelo's own page-side bridge, so its pages meet the same window.murmelo.
#include "shell/bridge_script.h"

extern "C" const char* murmelo_bridge_script(void) { return murmelo::shell::kBridgeScript; }
