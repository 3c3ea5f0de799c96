/*
 * Takes hotkey events off one channel and spreads them over worker threads, one per action, so a
 * slow handler holds up later events of its own action but not those of others. The forwarder
 * thread alone touches the map of lanes, which therefore needs no lock. Each event is checked
 * against the pipeline and the registry before it is queued; a lane is started by the first event
 * that needs it.
 */
#include "hotkeys/forwarder.h"

#include <map>
#include <utility>

#include "core/log.h"

namespace murmelo::hotkeys {
namespace {

struct LaneMessage {
  HotkeyEventKind kind;
  settings::HotkeyAction action;
  std::shared_ptr<HotkeyPipeline> pipeline;  // kept alive until the handler is done
};

// Members are destroyed in reverse order, the worker before the queue. A lane whose worker is
// still waiting for messages must therefore have its sender replaced first, or the wait for that
// worker would not end.
struct Lane {
  core::Sender<LaneMessage> queue;
  core::NamedThread worker;
};

// One lane's worker. A handler that throws ends this worker only; its queue closes with it.
void hotkey_lane_worker(core::Receiver<LaneMessage> queue, HotkeyHandler handler) {
  while (auto message = queue.recv()) {
    handler(message->kind, message->action, message->pipeline);
  }
}

}  // namespace

void hotkey_forwarder(std::shared_ptr<HotkeyHost> host, core::Receiver<HotkeyEvent> events,
                      HandlerRegistry handlers) {
  core::log::info(kForwardersTarget, "hotkey forwarder online");
  std::map<settings::HotkeyAction, Lane> lanes;
  while (auto received = events.recv()) {
    const HotkeyEvent event = *received;
    const auto text = to_string(event);
    core::log::info(kForwardersTarget, "hotkey event received: " + text);
    const bool pressed = event.kind == HotkeyEventKind::Pressed;
    // Comes before the checks below, so a press that is then dropped still asks for the overlay.
    if (pressed) host->request_overlay();

    // Asked for anew with each event. The message carries this pointer, so a queued event runs on
    // the pipeline that was current when it arrived, even if the host has since changed to
    // another.
    auto pipeline = host->pipeline();
    if (!pipeline) {
      core::log::warn(kForwardersTarget, "hotkey event but pipeline not yet ready");
      continue;
    }
    // A release still goes through while paused: it only ends what an earlier press began, and dropping
    // it would leave a push-to-talk capture recording.
    if (pipeline->is_paused() && pressed) {
      core::log::debug(kForwardersTarget, "hotkey ignored — pipeline paused");
      continue;
    }
    auto handler = handlers.find(event.action);
    if (handler == handlers.end()) {
      core::log::warn(kForwardersTarget, "no handler registered",
                      {core::log::Field::plain("action", hotkey_action_name(event.action))});
      continue;
    }
    auto lane = lanes.find(event.action);
    if (lane == lanes.end()) {
      auto [tx, rx] = core::make_unbounded<LaneMessage>();
      auto worker = core::NamedThread::start("hotkey-lane-" + std::string(hotkey_action_name(event.action)),
                                             [rx = std::move(rx), h = handler->second]() mutable {
                                               hotkey_lane_worker(std::move(rx), std::move(h));
                                             });
      // Nothing has been added to the map yet, so the next event of this action tries to start a
      // lane again.
      if (!worker) {
        core::log::warn(kForwardersTarget,
                        "hotkey lane could not start — event dropped: " + worker.error().to_string());
        continue;
      }
      lane = lanes.emplace(event.action, Lane{std::move(tx), std::move(worker).value()}).first;
    }
    auto sent = lane->second.queue.try_send(LaneMessage{event.kind, event.action, std::move(pipeline)});
    if (!sent) {
      core::log::warn(kForwardersTarget, "hotkey lane worker died — event dropped");
      // This event is not sent again, but the next one for the action finds no lane and starts a
      // fresh worker from the registry's handler.
      lanes.erase(lane);
    }
  }
  core::log::warn(kForwardersTarget, "hotkey forwarder exited");
  // Dropping the lanes closes their queues; each worker still handles what it holds, then ends.
  for (auto& [action, lane] : lanes) lane.queue = core::Sender<LaneMessage>();
  // By now all the queues are closed, so the workers drain side by side while they are waited for
  // in turn.
  lanes.clear();
}

core::Result<core::NamedThread> spawn_hotkey_forwarder(std::shared_ptr<HotkeyHost> host,
                                                       core::Receiver<HotkeyEvent> events,
                                                       HandlerRegistry handlers) {
  return core::NamedThread::start("hotkey-forwarder", [host = std::move(host), events = std::move(events),
                                                       handlers = std::move(handlers)]() mutable {
    hotkey_forwarder(std::move(host), std::move(events), std::move(handlers));
  });
}

}  // namespace murmelo::hotkeys
