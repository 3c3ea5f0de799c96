#include "shell/pointer_reach.h"

#include <glib-unix.h>

#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/panic.h"

namespace murmelo::shell {
namespace {

constexpr char kLogTarget[] = "murmelo_lib::shell";

}  // namespace

std::optional<GdkRectangle> pointer_reach_zone(GtkWindow* window) {
  if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return std::nullopt;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const int scale = gdk_window_get_scale_factor(gdk);
  const int reach = kPointerReach * scale;
  return GdkRectangle{frame.x * scale - reach, frame.y * scale - reach, frame.width * scale + 2 * reach,
                      frame.height * scale + 2 * reach};
}

PointerReach::PointerReach(std::function<std::optional<GdkRectangle>()> zone, std::function<void()> woken)
    : zone_(std::move(zone)), woken_(std::move(woken)) {}

PointerReach::~PointerReach() { stop_watching(); }

bool PointerReach::inside_zone(int x, int y) const {
  const std::optional<GdkRectangle> zone = zone_();
  // A window that is not on screen has no place to be near: the page decides for itself then.
  if (!zone) return true;
  return x >= zone->x && x < zone->x + zone->width && y >= zone->y && y < zone->y + zone->height;
}

bool PointerReach::within_reach(int x, int y) {
  if (unavailable_ || inside_zone(x, y)) return true;
  if (source_ != 0) return false;  // already waiting for the pointer
  if (!watch_) {
    auto made = platform::make_x11_pointer_watch();
    if (!made) {
      unavailable_ = true;
      core::log::warn(kLogTarget,
                      fmt::format("pointer motion cannot be watched ({}); the overlay keeps polling",
                                  made.error().to_string()));
      return true;
    }
    watch_ = std::move(made).value();
  }
  if (core::Status listening = watch_->listen(true); !listening) {
    unavailable_ = true;
    core::log::warn(kLogTarget,
                    fmt::format("pointer motion cannot be watched ({}); the overlay keeps polling",
                                listening.error().to_string()));
    return true;
  }
  source_ = g_unix_fd_add(watch_->fd(), G_IO_IN, &PointerReach::on_motion, this);
  return false;
}

int PointerReach::on_motion(int, GIOCondition, void* self_ptr) {
  auto* self = static_cast<PointerReach*>(self_ptr);
  bool keep = true;
  core::run_guarded([&] {
    core::Result<std::optional<platform::PointerPosition>> moved = self->watch_->take_motion();
    if (!moved) {
      core::log::warn(kLogTarget, fmt::format("pointer watch ended: {}", moved.error().to_string()));
      self->unavailable_ = true;
    } else if (!*moved || !self->inside_zone((*moved)->x, (*moved)->y)) {
      return;  // still far
    }
    keep = false;
  });
  if (keep) return G_SOURCE_CONTINUE;
  self->source_ = 0;  // the source ends with this return
  if (self->watch_ && !self->unavailable_) (void)self->watch_->listen(false);
  core::run_guarded([&] { self->woken_(); });
  return G_SOURCE_REMOVE;
}

void PointerReach::stop_watching() {
  if (source_ == 0) return;
  g_source_remove(source_);
  source_ = 0;
  if (watch_) (void)watch_->listen(false);
}

}  // namespace murmelo::shell
