// Starts the built-in language-model server through the application's own sidecar (the data home comes
// from MURMELO_HOME), prints the server's process id on a line of its own, and then waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "llm/sidecar.h"

int main() {
  auto& sidecar = murmelo::llm::sidecar::sidecar();
  auto endpoint = sidecar.ensure_running();
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", endpoint.error().to_string().c_str());
    return 1;
  }
  std::printf("%d\n", sidecar.server_pid().value_or(-1));
  std::fflush(stdout);
  for (;;) ::pause();
}
