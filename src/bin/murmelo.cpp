// The desktop application.
#include "shell/run.h"

int main(int argc, char** argv) { murmelo::shell::run(argc, argv); }
