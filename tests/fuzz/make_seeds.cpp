// Writes the seed archives of the extraction fuzz target: ordinary, escaping, linked and empty archives.
#include <filesystem>

#include "tar_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  using murmelo::testing::TarBuilder;
  TarBuilder()
      .folder("top/")
      .file("top/encoder.int8.onnx", "ENC")
      .file("top/tokens.txt", "a 0\n")
      .write_to(dir / "plain.tar.bz2");
  // The second name begins inside "top" but resolves to "evil" beside it.
  TarBuilder().file("top/ok", "1").file("top/../evil", "x").write_to(dir / "traversal.tar.bz2");
  // One name has a drive-like part in the middle, the other a leading "./" before the same top
  // folder.
  TarBuilder().file("top/C:/x", "x").file("./top/y", "y").write_to(dir / "drive.tar.bz2");
  TarBuilder()
      .symlink("top/up", "../..")
      .hardlink("top/h", "/etc/passwd")
      .fifo("top/p")
      .write_to(dir / "links.tar.bz2");
  // The second entry needs "top/a" as a folder although the first made it a file.
  TarBuilder().file("top/a", "a").file("top/a/b", "b").write_to(dir / "file_then_folder.tar.bz2");
  // No entries at all, only what the builder writes for an empty archive.
  TarBuilder().write_to(dir / "empty.tar.bz2");
  TarBuilder().file("top/plain", "uncompressed").write_to(dir / "plain.tar", false);
  return 0;
}
