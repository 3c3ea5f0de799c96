// Build-time tool: renders the application's picture into a hicolor icon theme folder.
//
//   make_icons <folder>   writes <folder>/hicolor/<N>x<N>/apps/murmelo.png for N in 16 … 256
#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons <folder>\n");
    return 2;
  }
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / "hicolor" / dim / "apps";
    std::filesystem::create_directories(dir);
    if (auto written = murmelo::shell::write_app_icon_png(dir / "murmelo.png", size); !written) {
      std::fprintf(stderr, "make_icons: %s\n", written.error().to_string().c_str());
      return 1;
    }
  }
  return 0;
}
