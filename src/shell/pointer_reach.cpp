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

PointerReach::PointerReach(std::function<std::optional<GdkRectangle>()> zone, std::function<void()> woken,
                           WatchMaker make_watch)
    : zone_(std::move(zone)), woken_(std::move(woken)), make_watch_(std::move(make_watch)) {}

PointerReach::~PointerReach() { stop_watching(); }

bool PointerReach::inside_zone(int x, int y) const {
  const std::optional<GdkRectangle> zone = zone_();
  // A window that is not on screen has no place to be near: the page decides for itself then.
  if (!zone) return true;
  return x >= zone->x && x < zone->x + zone->width && y >= zone->y && y < zone->y + zone->height;
}

PointerAnswer PointerReach::answer(int x, int y) {
  PointerAnswer said{x, y};
  const platform::PointerPosition at{x, y};
  const bool same = last_ == at;
  last_ = at;
  if (unavailable_) return said;
  if (!inside_zone(x, y)) {
    said.within_reach = !start_waiting(Wait::kWithinReach);
    return said;
  }
  if (!same) {
    stop_watching();
    return said;
  }
  // Already waiting since an earlier answer here: the pointer has not been seen moving since.
  if (wait_ == Wait::kMove) {
    said.resting = true;
    return said;
  }
  // Where the previous answer found it. Listening first and then looking once more: a move between the
  // caller's reading and the listening shows in this second reading, and any later one arrives as motion.
  if (!start_waiting(Wait::kMove)) return said;
  core::Result<std::optional<platform::PointerPosition>> now = watch_->position();
  if (!now) {
    give_up(now.error());
    return said;
  }
  if (*now != at) {
    stop_watching();
    if (*now) {
      said.x = (*now)->x;
      said.y = (*now)->y;
      last_ = *now;
    }
    return said;
  }
  said.resting = true;
  return said;
}

bool PointerReach::start_waiting(Wait wait) {
  if (unavailable_) return false;
  if (source_ != 0) {
    wait_ = wait;
    return true;
  }
  if (!watch_) {
    auto made = make_watch_();
    if (!made) {
      give_up(made.error());
      return false;
    }
    watch_ = std::move(made).value();
  }
  if (core::Status listening = watch_->listen(true); !listening) {
    give_up(listening.error());
    return false;
  }
  source_ = g_unix_fd_add(watch_->fd(), G_IO_IN, &PointerReach::on_motion, this);
  wait_ = wait;
  return true;
}

void PointerReach::give_up(const core::Error& why) {
  stop_watching();
  unavailable_ = true;
  core::log::warn(kLogTarget, fmt::format("pointer motion cannot be watched ({}); the overlay keeps polling",
                                          why.to_string()));
}

int PointerReach::on_motion(int, GIOCondition, void* self_ptr) {
  auto* self = static_cast<PointerReach*>(self_ptr);
  bool keep = true;
  core::run_guarded([&] {
    core::Result<std::optional<platform::PointerPosition>> moved = self->watch_->take_motion();
    if (!moved) {
      core::log::warn(kLogTarget, fmt::format("pointer watch ended: {}", moved.error().to_string()));
      self->unavailable_ = true;
      keep = false;
    } else if (*moved) {  // else no motion, or on another screen
      keep = self->still_waiting(**moved);
    }
  });
  if (keep) return G_SOURCE_CONTINUE;
  self->source_ = 0;  // the source ends with this return
  self->wait_ = Wait::kNone;
  if (self->watch_ && !self->unavailable_) (void)self->watch_->listen(false);
  core::run_guarded([&] { self->woken_(); });
  return G_SOURCE_REMOVE;
}

bool PointerReach::still_waiting(const platform::PointerPosition& at) const {
  if (wait_ == Wait::kWithinReach) return !inside_zone(at.x, at.y);
  // Motion of a device that left the pointer where it was (held against an edge) changes nothing.
  return wait_ == Wait::kMove && at == last_;
}

void PointerReach::stop_watching() {
  wait_ = Wait::kNone;
  if (source_ == 0) return;
  g_source_remove(source_);
  source_ = 0;
  if (watch_) (void)watch_->listen(false);
}

}  // namespace murmelo::shell
