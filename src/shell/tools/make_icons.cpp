// Build-time tool: renders the application's picture.
//
//   make_icons <folder>         writes <folder>/hicolor/<N>x<N>/apps/murmelo.png for N in 16 … 256
//   make_icons --web <folder>   writes the web UI's icons: favicon.ico (the seven sizes, each stored as PNG),
//                               icon-192.png, icon-512.png and apple-touch-icon.png (180)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/icon.h"

namespace {

namespace fs = std::filesystem;

// write_web stores its images in this order and reads the size of image i back from kSizes[i], so
// the two loops there must walk the same array.
constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The result is false so that a caller can report the reason and give up in one return statement.
bool fail(const std::string& why) {
  std::fprintf(stderr, "make_icons: %s\n", why.c_str());
  return false;
}

// A file that could not be opened leaves the stream in a failed state, so the one test after the
// write covers opening as well as writing.
bool write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? true : fail("could not write " + path.string());
}

// The lowest byte goes first, whatever the machine's own byte order: put_le(out, 118, 4) appends
// 76 00 00 00 in hexadecimal.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Stops at the first size that fails; the pictures written before it stay in the folder.
bool write_theme(const fs::path& root) {
  for (const int size : kSizes) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    const fs::path dir = root / "hicolor" / dim / "apps";
    fs::create_directories(dir);
    if (auto written = murmelo::shell::write_app_icon_png(dir / "murmelo.png", size); !written)
      return fail(written.error().to_string());
  }
  return true;
}

bool write_web(const fs::path& root) {
  fs::create_directories(root);
  // An icon file: a six-byte header, a sixteen-byte entry per image, then the images (PNG data each).
  std::vector<std::string> images;
  // All images are rendered before the header is built, because each entry needs the byte length
  // of its image.
  for (const int size : kSizes) {
    auto png = murmelo::shell::app_icon_png(size);
    if (!png) return fail(png.error().to_string());
    images.push_back(std::move(*png));
  }
  std::string ico;
  put_le(ico, 0, 2);
  put_le(ico, 1, 2);
  put_le(ico, static_cast<std::uint32_t>(images.size()), 2);
  // The first image starts right after the header and the entries: with seven images at 6 + 16 × 7
  // = 118.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const int size = kSizes[i];
    put_le(ico, size >= 256 ? 0 : static_cast<std::uint32_t>(size), 1);  // 0 stands for 256
    put_le(ico, size >= 256 ? 0 : static_cast<std::uint32_t>(size), 1);
    put_le(ico, 0, 1);   // no palette
    put_le(ico, 0, 1);   // reserved
    put_le(ico, 1, 2);   // colour planes
    put_le(ico, 32, 2);  // bits per pixel
    put_le(ico, static_cast<std::uint32_t>(images[i].size()), 4);
    put_le(ico, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  // The images must follow in the order of their entries without padding, since each offset is the
  // sum of the lengths before it.
  for (const std::string& image : images) ico += image;
  if (!write_file(root / "favicon.ico", ico)) return false;
  for (const auto& [name, size] : {std::pair{"icon-192.png", 192}, std::pair{"icon-512.png", 512},
                                   std::pair{"apple-touch-icon.png", 180}}) {
    auto png = murmelo::shell::app_icon_png(size);
    if (!png) return fail(png.error().to_string());
    if (!write_file(root / name, *png)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The exit code is 0 when everything was written, 1 when a step failed and 2 for a wrong call.
  if (argc == 2) return write_theme(argv[1]) ? 0 : 1;
  if (argc == 3 && std::string_view(argv[1]) == "--web") return write_web(argv[2]) ? 0 : 1;
  std::fprintf(stderr, "usage: make_icons <folder> | make_icons --web <folder>\n");
  return 2;
}
