/*
 * Draws the picture with cairo on a transparent square surface and hands it out as a pixbuf, as
 * PNG bytes or as a PNG file. The three public functions share one drawing routine, whose measures
 * are fractions of the side length, and differ only in how they read the finished surface. Each
 * destroys the drawing context before reading and the surface afterwards.
 */
#include "shell/icon.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

namespace murmelo::shell {
namespace {

// Adds the outline to the current path without painting it. Cairo joins each arc to the previous
// one with a straight line, which makes the sides, so r must not exceed half the shorter side. The
// new sub-path keeps a stray line from being drawn from an earlier point to the first arc.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void draw(cairo_t* cr, double s) {
  // Background.
  rounded_rect(cr, 0, 0, s, s, s * 0.22);
  cairo_set_source_rgb(cr, 0x1c / 255.0, 0x1a / 255.0, 0x26 / 255.0);
  cairo_fill(cr);
  // Speech bubble outline with a tail at the lower left.
  const double pink[3] = {0xff / 255.0, 0x5c / 255.0, 0xa8 / 255.0};
  cairo_set_source_rgb(cr, pink[0], pink[1], pink[2]);
  // Below about 15 pixels the scaled line would be thinner than a pixel: at size 10 it would be
  // 0.7, so 1 is used.
  cairo_set_line_width(cr, std::max(1.0, s * 0.07));
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // At size 100 the bubble's box starts at (18, 20), is 64 wide and 46 high, and has corners of
  // radius 12.
  const double bx = s * 0.18, by = s * 0.2, bw = s * 0.64, bh = s * 0.46, br = s * 0.12;
  cairo_new_path(cr);
  cairo_move_to(cr, bx + br, by);
  cairo_line_to(cr, bx + bw - br, by);
  cairo_arc(cr, bx + bw - br, by + br, br, -M_PI / 2, 0);
  cairo_line_to(cr, bx + bw, by + bh - br);
  cairo_arc(cr, bx + bw - br, by + bh - br, br, 0, M_PI / 2);
  // The bottom edge is walked from right to left, with the tail as a detour: at size 100 it leaves
  // at x 44.9, dips to (30.8, 80) and returns at x 33.4, just before the corner begins at x 30.
  cairo_line_to(cr, bx + bw * 0.42, by + bh);
  cairo_line_to(cr, bx + bw * 0.2, by + bh + s * 0.14);
  cairo_line_to(cr, bx + bw * 0.24, by + bh);
  cairo_line_to(cr, bx + br, by + bh);
  cairo_arc(cr, bx + br, by + bh - br, br, M_PI / 2, M_PI);
  cairo_line_to(cr, bx, by + br);
  cairo_arc(cr, bx + br, by + br, br, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_stroke(cr);
  // Three level bars.
  const double bar_w = s * 0.07;
  const double heights[3] = {0.16, 0.26, 0.12};
  for (int i = 0; i < 3; ++i) {
    // Centres lie at 30, 50 and 70 percent of the bubble's width, which is x 37.2, 50 and 62.8 at
    // size 100. The bars keep the pink set for the outline.
    const double cx = bx + bw * (0.3 + 0.2 * i);
    const double h = s * heights[i];
    rounded_rect(cr, cx - bar_w / 2, by + bh / 2 - h / 2, bar_w, h, bar_w / 2);
    cairo_fill(cr);
  }
}

}  // namespace

GObjectRef<GdkPixbuf> draw_app_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw(cr, size);
  cairo_destroy(cr);
  // The pixbuf holds its own copy of the pixels, so the surface can go right after. If the
  // conversion fails the result is an empty reference.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return GObjectRef<GdkPixbuf>(pixbuf);
}

core::Result<std::string> app_icon_png(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw(cr, size);
  cairo_destroy(cr);
  std::string bytes;
  // A surface that could not be created carries its error along, and drawing on it does nothing,
  // so this one status check also covers the creation. Cairo hands over the data in pieces, which
  // are appended in order.
  const cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    return core::Error(std::string("encode icon: ") + cairo_status_to_string(status));
  return bytes;
}

core::Status write_app_icon_png(const std::filesystem::path& path, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw(cr, size);
  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    return core::Error(std::string("write ") + path.string() + ": " + cairo_status_to_string(status));
  return {};
}

}  // namespace murmelo::shell
