// The application's picture, drawn in code so every size is sharp: a dark rounded square holding a pink
// outlined speech bubble with three level bars.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "shell/gobject_ptr.h"

namespace murmelo::shell {

// RGBA pixels of the picture at `size` × `size`.
GObjectRef<GdkPixbuf> draw_app_icon(int size);

// The picture as the bytes of a PNG file.
core::Result<std::string> app_icon_png(int size);

// Writes the picture as a PNG file.
core::Status write_app_icon_png(const std::filesystem::path& path, int size);

}  // namespace murmelo::shell
