// The audio device layer on libpulse: works with PulseAudio and with PipeWire's pulse server.
//
// Devices are the server's sources and sinks, named by their descriptions. Every stream owns its own
// connection on a threaded main loop. Capture data is copied off the main loop and handed to the block
// handler on a delivery thread of the stream's own, so file writes in the handler never hold up the
// server connection. Playback fills run on the stream's main-loop thread: they only copy samples.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "platform/audio_host.h"

namespace murmelo::platform {
namespace {

// Passed as the context's name, which the server can show to the user for this client.
constexpr char kClientName[] = "murmelo";
// With the server's default buffer attributes an idle source can deliver its first data ~2 s late; small
// fragments keep capture and cues prompt.
constexpr pa_usec_t kCaptureFragmentUs = 20'000;
// Becomes the target buffer length of a playback stream. For mono 16-bit at 44100 Hz, 40 ms is
// 1764 frames, or 3528 bytes.
constexpr pa_usec_t kPlaybackTargetUs = 40'000;
// Used chunk buffers kept for reuse by the capture path.
constexpr std::size_t kSpareChunks = 8;
// Audio waiting for the capture's delivery thread, in seconds. The block handler writes the recording to
// disk, and under heavy disk traffic a write can stall for seconds: the queue rides that out without losing
// a word. A handler that falls further behind loses the newest blocks (counted, logged once when the stream
// closes) instead of letting the queue grow without bound.
constexpr std::size_t kMaxQueuedSeconds = 60;
constexpr char kLogTarget[] = "murmelo_lib::platform::audio";

// Reads the last error kept on the context, so call it before another request on the same context
// can replace that error, and with the loop locked once its thread runs.
std::string context_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// Scoped hold on the main loop's lock. The loop thread holds the same lock while it dispatches
// callbacks, so code under a LoopLock never overlaps them. Waiting on the loop gives the lock up
// while asleep and takes it again before returning. Do not create one in a callback: libpulse
// forbids locking from the loop's own thread.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Wakes the threads sleeping in pa_threaded_mainloop_wait. The 0 means the caller does not pause
// for a waiter to acknowledge, so callbacks can use it without blocking the loop.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// One connection to the server, with the main-loop thread that serves it.
class PulseClient {
 public:
  // Builds the client step by step inside a unique_ptr, so a failure at any step runs the
  // destructor, which copes with a missing loop or context. On success the context is ready for
  // requests.
  static core::Result<std::unique_ptr<PulseClient>> connect(const char* thread_name) {
    std::unique_ptr<PulseClient> client(new PulseClient());
    client->loop_ = pa_threaded_mainloop_new();
    if (client->loop_ == nullptr) return core::Error("cannot create a sound server main loop");
    pa_threaded_mainloop_set_name(client->loop_, thread_name);
    client->context_ = pa_context_new(pa_threaded_mainloop_get_api(client->loop_), kClientName);
    if (client->context_ == nullptr) return core::Error("cannot create a sound server context");
    // Set before the connection is begun and before the thread starts, so the wait below cannot
    // miss a state change.
    pa_context_set_state_callback(
        client->context_,
        [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
        client->loop_);
    // A null server name selects the default server. NOAUTOSPAWN makes the call fail when no
    // server is running instead of launching one.
    if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return core::Error(
          fmt::format("cannot connect to the sound server: {}", context_error(client->context_)));
    }
    // Until this call no thread serves the loop, which is why the steps above run without the
    // lock.
    if (pa_threaded_mainloop_start(client->loop_) < 0)
      return core::Error("cannot start the sound server main loop");
    {
      // Sleeps between state changes and checks the state again after each wake. The lock's scope
      // ends before `client` can be destroyed on the error return, because the destructor takes
      // the lock itself and then joins the loop thread.
      LoopLock lock(client->loop_);
      for (;;) {
        const pa_context_state_t state = pa_context_get_state(client->context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
          return core::Error(
              fmt::format("cannot connect to the sound server: {}", context_error(client->context_)));
        }
        pa_threaded_mainloop_wait(client->loop_);
      }
    }
    return client;
  }

  ~PulseClient() {
    if (loop_ == nullptr) return;
    // The callback comes off first so that disconnecting does not call back into this client. The
    // lock must be released before the loop is freed: freeing waits for the loop thread, which
    // needs the lock to finish.
    if (context_ != nullptr) {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    // Stops and joins the main-loop thread.
    pa_threaded_mainloop_free(loop_);
  }

  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // With the loop locked: waits for `op` to end and releases it. True when it completed.
  bool wait(pa_operation* op) {
    // A null operation means the request could not even be issued, so callers can pass the result
    // of a pa_context or pa_stream call straight in.
    if (op == nullptr) return false;
    // All callbacks on this loop signal the same condition, so a wake-up may concern something
    // else; the state is read again each time. An operation cancelled by a lost connection also
    // ends the loop, and gives false.
    pa_operation_state_t state = PA_OPERATION_RUNNING;
    while ((state = pa_operation_get_state(op)) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return state == PA_OPERATION_DONE;
  }

 private:
  PulseClient() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

enum class Direction { Capture = 1, Playback };

// What the server told us about one source or sink.
struct DeviceInfo {
  std::string server_name;
  // Stays empty when the server sends none; device_name() then returns an error instead of a
  // made-up name.
  std::optional<std::string> description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Works for both pa_source_info and pa_sink_info, whose fields used here share their names. The
// strings are copied because libpulse keeps the info valid only during the callback.
template <class Info>
DeviceInfo device_info(const Info& info) {
  DeviceInfo d;
  d.server_name = info.name != nullptr ? info.name : "";
  if (info.description != nullptr) d.description = info.description;
  d.spec = info.sample_spec;
  d.map = info.channel_map;
  return d;
}

// Lives on the requesting thread's stack while the callback fills it in on the loop thread. The
// loop lock guards it, and the requester must wait for the operation before letting it go.
struct InfoQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<DeviceInfo> items;
  bool failed = false;
};

// libpulse calls this once per device with eol 0, then once more with a positive eol at the end of
// the list, or a negative one on failure. For two sinks that makes three calls, and only the last
// wakes the waiter.
template <class Info>
void collect_info(pa_context*, const Info* info, int eol, void* userdata) {
  auto* query = static_cast<InfoQuery*>(userdata);
  if (eol < 0) {
    query->failed = true;
  } else if (eol == 0 && info != nullptr) {
    // run_guarded returns a value when the body threw. One device that cannot be stored marks the
    // whole query as failed, so callers never mistake a partial list for a complete one.
    if (core::run_guarded([&] { query->items.push_back(device_info(*info)); })) query->failed = true;
  }
  if (eol != 0) signal_loop(query->loop);
}

// Opens a connection for this one query and closes it on return. `lock` is declared last so that
// it is released first, before the client's destructor joins the loop thread.
core::Result<std::vector<DeviceInfo>> list_devices(Direction direction) {
  MURMELO_TRY_ASSIGN(std::unique_ptr<PulseClient> client, PulseClient::connect("pulse-query"));
  InfoQuery query{client->loop(), {}, false};
  LoopLock lock(client->loop());
  pa_operation* op =
      direction == Direction::Capture
          ? pa_context_get_source_info_list(client->context(), collect_info<pa_source_info>, &query)
          : pa_context_get_sink_info_list(client->context(), collect_info<pa_sink_info>, &query);
  if (!client->wait(op) || query.failed) {
    return core::Error(fmt::format("cannot list the sound server's {}: {}",
                                   direction == Direction::Capture ? "sources" : "sinks",
                                   context_error(client->context())));
  }
  return std::move(query.items);
}

// Needs two round trips on one connection: the server info gives just the default device's name,
// and a second request by that name fetches its format and channel map. Any failure, such as no
// server, no default or a device gone between the two requests, gives nullopt without a reason.
std::optional<DeviceInfo> default_device(Direction direction) {
  auto client = PulseClient::connect("pulse-query");
  if (!client) return std::nullopt;
  PulseClient& c = **client;
  struct ServerQuery {
    pa_threaded_mainloop* loop;
    std::optional<std::string> name;
    Direction direction;
  } server{c.loop(), std::nullopt, direction};

  LoopLock lock(c.loop());
  pa_operation* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* q = static_cast<ServerQuery*>(userdata);
        const char* name = nullptr;
        if (info != nullptr) {
          name = q->direction == Direction::Capture ? info->default_source_name : info->default_sink_name;
        }
        // A null or empty name leaves `name` unset, which ends the lookup below. The copy is
        // guarded because an allocation failure must not unwind through libpulse's C frames.
        if (name != nullptr && *name != '\0') core::run_guarded([&] { q->name = name; });
        signal_loop(q->loop);
      },
      &server);
  if (!c.wait(op) || !server.name) return std::nullopt;

  // The lookup by name goes through the same callback as a full list, so a match arrives as one
  // item followed by the end marker.
  InfoQuery query{c.loop(), {}, false};
  op = direction == Direction::Capture
           ? pa_context_get_source_info_by_name(c.context(), server.name->c_str(),
                                                collect_info<pa_source_info>, &query)
           : pa_context_get_sink_info_by_name(c.context(), server.name->c_str(), collect_info<pa_sink_info>,
                                              &query);
  if (!c.wait(op) || query.failed || query.items.empty()) return std::nullopt;
  return std::move(query.items.front());
}

// The server converts any device format for its clients, the way a shared-mode mixer does; we take 16-bit
// devices as they are and everything else as 32-bit float.
StreamConfig default_config(const DeviceInfo& device) {
  // Channels and rate are kept as the device reports them. For example, a 24-bit stereo source at
  // 48000 Hz gives F32, 2 channels, 48000 Hz, and the server does the conversion.
  StreamConfig config;
  config.channels = device.spec.channels;
  config.rate_hz = device.spec.rate;
  config.format = (device.spec.format == PA_SAMPLE_S16LE || device.spec.format == PA_SAMPLE_S16BE)
                      ? SampleFormat::I16
                      : SampleFormat::F32;
  return config;
}

// The server has no unsigned 16-bit samples: U16 travels as S16 with the top bit flipped.
core::Result<pa_sample_spec> wire_spec(const StreamConfig& config) {
  pa_sample_spec spec{};
  switch (config.format) {
    case SampleFormat::F32:
      spec.format = PA_SAMPLE_FLOAT32NE;
      break;
    case SampleFormat::I16:
    case SampleFormat::U16:
      spec.format = PA_SAMPLE_S16NE;
      break;
    default:
      return core::Error(fmt::format("the sound server streams carry F32, I16 or U16 samples, not {}",
                                     sample_format_name(config.format)));
  }
  spec.rate = config.rate_hz;
  // The spec holds channels in 8 bits. Clamping keeps a count such as 257 from wrapping to 1.
  spec.channels = static_cast<uint8_t>(std::min<uint16_t>(config.channels, UINT8_MAX));
  // Tests the unclamped count against libpulse's limit, and the error prints that count too. The
  // library's own check covers the rest, including zero channels or a zero rate.
  if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) {
    return core::Error(
        fmt::format("the sound server cannot stream {} channels at {} Hz", config.channels, config.rate_hz));
  }
  return spec;
}

// A channel map must have as many channels as the spec it is used with. The device's own map is
// used when the counts agree; otherwise a default layout is generated, with auxiliary positions
// for channels the default does not define.
pa_channel_map wire_map(const DeviceInfo& device, const pa_sample_spec& spec) {
  if (device.map.channels == spec.channels) return device.map;
  pa_channel_map map{};
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  return map;
}

// Converts between U16 and S16 in place, and is its own inverse, so capture and playback share it.
// The U16 midpoint 0x8000 becomes 0, 0 becomes 0x8000 (-32768) and 0xFFFF becomes 0x7FFF (32767).
// `samples` counts single samples, not frames; memcpy avoids any alignment demand on `data`.
void flip_top_bits(void* data, std::size_t samples) {
  auto* bytes = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < samples; ++i) {
    uint16_t v = 0;
    std::memcpy(&v, bytes + 2 * i, 2);
    v ^= 0x8000u;
    std::memcpy(bytes + 2 * i, &v, 2);
  }
}

// A killed stream or a missing entity is reported as the device being unavailable; other codes
// stay backend-specific with the library's text.
StreamError stream_error_of(pa_context* context) {
  const int code = pa_context_errno(context);
  StreamError e;
  e.kind = (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY) ? StreamError::Kind::DeviceNotAvailable
                                                              : StreamError::Kind::BackendSpecific;
  e.description = pa_strerror(code);
  return e;
}

// Connects `stream` (locked loop) and waits until it is ready or has failed.
core::Status wait_stream_ready(PulseClient& client, pa_stream* stream, std::string_view what,
                               const DeviceInfo& device) {
  // Relies on the stream's state callback to signal the loop, so that callback must be installed
  // before the connect call. Failures up to this point go back to the caller of open(); later ones
  // go through the error handler.
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) {
      return core::Error(fmt::format("cannot open a {} stream on {}: {}", what, device.server_name,
                                     context_error(client.context())));
    }
    pa_threaded_mainloop_wait(client.loop());
  }
}

// Takes our callbacks off a stream of `client` and disconnects it, if there still is one. Under the loop's
// lock no callback runs, and without callbacks none of the stream's runs again.
void detach(PulseClient* client, pa_stream*& stream) {
  // There is no client when open() failed before connecting, and then no stream either.
  if (client == nullptr) return;
  LoopLock lock(client->loop());
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  // The caller's pointer is cleared under the lock, so a repeated call returns early instead of
  // releasing the stream twice.
  stream = nullptr;
}

// Uncorks `stream` (locked loop) and waits for the server's answer.
core::Status uncork(PulseClient& client, pa_stream* stream) {
  // `success` starts at 0, so an operation that completes without the server agreeing, or never
  // completes, is reported as an error. The struct stays on this stack frame because wait()
  // returns after the operation has ended.
  struct Answer {
    pa_threaded_mainloop* loop;
    int success;
  } answer{client.loop(), 0};
  pa_operation* op = pa_stream_cork(
      stream, 0,
      [](pa_stream*, int success, void* userdata) {
        auto* a = static_cast<Answer*>(userdata);
        a->success = success;
        signal_loop(a->loop);
      },
      &answer);
  if (!client.wait(op) || answer.success == 0) {
    return core::Error(fmt::format("cannot start the stream: {}", context_error(client.context())));
  }
  return {};
}

class PulseInputStream final : public AudioStream {
 public:
  static core::Result<std::unique_ptr<AudioStream>> open(const DeviceInfo& device, const StreamConfig& config,
                                                         InputBlockHandler on_block,
                                                         StreamErrorHandler on_error) {
    MURMELO_TRY_ASSIGN(const pa_sample_spec spec, wire_spec(config));
    std::unique_ptr<PulseInputStream> s(
        new PulseInputStream(config, std::move(on_block), std::move(on_error)));
    // Depends on format and channels: stereo F32 gives 8 bytes. It must be set before the delivery
    // thread and the callbacks start, since both the queue limit and the frame splitting use it.
    s->frame_bytes_ = pa_frame_size(&spec);
    MURMELO_TRY_ASSIGN(s->client_, PulseClient::connect("pulse-capture"));
    // The thread holds a raw pointer, which stays valid when ownership moves to the caller. It
    // sleeps until the first push, and the destructor joins it before the members go away.
    auto started = core::NamedThread::start("audio-capture", [raw = s.get()] { raw->deliver_loop(); });
    if (!started) return std::move(started).error().context("cannot start the capture thread");
    s->deliverer_ = std::move(started).value();

    // Declared after `s`, so on an error return the lock is released before the stream is
    // destroyed. The other order would join the loop thread while holding the lock it needs.
    LoopLock lock(s->client_->loop());
    const pa_channel_map map = wire_map(device, spec);
    s->stream_ = pa_stream_new(s->client_->context(), "capture", &spec, &map);
    if (s->stream_ == nullptr) {
      return core::Error(
          fmt::format("cannot create a capture stream: {}", context_error(s->client_->context())));
    }
    pa_stream_set_state_callback(s->stream_, on_state, s.get());
    pa_stream_set_read_callback(s->stream_, on_read, s.get());
    // A value of -1 leaves the choice to the server. Of these fields a recording uses maxlength
    // and fragsize; 20 ms of stereo F32 at 48000 Hz makes fragsize 7680 bytes.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kCaptureFragmentUs, &spec));
    // A capture stays on its device: when the device goes away the stream fails instead of moving on.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s->stream_, device.server_name.c_str(), &attr, flags) < 0) {
      return core::Error(fmt::format("cannot open a capture stream on {}: {}", device.server_name,
                                     context_error(s->client_->context())));
    }
    MURMELO_TRY_STATUS(wait_stream_ready(*s->client_, s->stream_, "capture", device));
    // Set under the loop lock, so on_state sees it. Before this, a failure is returned by open()
    // and must not reach the error handler as well.
    s->ready_ = true;
    return std::unique_ptr<AudioStream>(std::move(s));
  }

  ~PulseInputStream() override {
    // The explicit order matters: callbacks off and delivery thread joined first, then the
    // connection closed while the members those threads use still exist.
    stop();
    client_.reset();  // closes the connection and joins the main-loop thread
  }

  core::Status play() override {
    LoopLock lock(client_->loop());
    return uncork(*client_, stream_);
  }

  // The connection stays open until the destructor: closing it joins the main-loop thread, a millisecond
  // or more the caller need not wait for.
  void stop() override {
    // Must come first. Once the callbacks are gone nothing more is pushed, so the queue can only
    // drain. Because of the join further down, stop() must not be called from a handler running on
    // the delivery thread.
    detach(client_.get(), stream_);
    {
      std::lock_guard lock(mutex_);
      // The destructor calls stop() again after an explicit stop; this keeps the join and the
      // warning from happening twice.
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    // Blocks already taken from the server are still handed over before the thread ends.
    deliverer_.join();
    // Read without the mutex: the stream is detached, so push(), which counts the drops, no longer
    // runs.
    if (dropped_blocks_ > 0) {
      core::log::warn(
          kLogTarget,
          fmt::format("audio capture: {} blocks dropped \xE2\x80\x94 the recorder did not keep up",
                      dropped_blocks_));
    }
  }

 private:
  // Either a block of samples or an error. Sharing one queue keeps the order, so blocks captured
  // before a failure reach the block handler before the error handler hears of it.
  struct Item {
    std::vector<std::byte> bytes;
    std::optional<StreamError> error;
  };

  PulseInputStream(const StreamConfig& config, InputBlockHandler on_block, StreamErrorHandler on_error)
      : config_(config), on_block_(std::move(on_block)), on_error_(std::move(on_error)) {}

  // Main-loop callbacks: nothing may unwind into libpulse, so each body runs guarded.
  static void on_state(pa_stream* stream, void* userdata) {
    core::run_guarded([&] {
      auto* self = static_cast<PulseInputStream*>(userdata);
      // Signals on every state change, because wait_stream_ready() sleeps on this during open().
      // Only a first failure after the stream became ready is queued for the error handler.
      signal_loop(self->client_->loop());
      if (pa_stream_get_state(stream) != PA_STREAM_FAILED || !self->ready_ || self->failure_reported_) return;
      self->failure_reported_ = true;
      self->push(Item{{}, stream_error_of(self->client_->context())});
    });
  }

  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means the buffer is empty, and nothing may be dropped then. The loop takes all
      // that is waiting, since one callback can cover several fragments.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr) {  // else a hole
        core::run_guarded([&] { self->take_data(static_cast<const std::byte*>(data), bytes); });
      }
      // Holes must be dropped too, and so must data whose copy failed: without the drop, the next
      // peek would return the same fragment again.
      pa_stream_drop(stream);
    }
  }

  // Main-loop thread: queues the whole frames of `data`, keeping a partial frame for the next call.
  void take_data(const std::byte* data, std::size_t bytes) {
    // The leftover goes in front of the new data, and the new tail is saved before the chunk is
    // cut to length. With 8-byte frames, 3 carried bytes and 10 new ones make 13: 8 are queued and
    // 5 carried on. Cutting first would lose those 5 bytes and shift all later samples.
    std::vector<std::byte> chunk = spare_chunk();
    chunk.assign(carry_.begin(), carry_.end());
    chunk.insert(chunk.end(), data, data + bytes);
    const std::size_t whole = chunk.size() / frame_bytes_ * frame_bytes_;
    carry_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(whole), chunk.end());
    chunk.resize(whole);
    if (chunk.empty()) return;
    if (config_.format == SampleFormat::U16) flip_top_bits(chunk.data(), chunk.size() / 2);
    push(Item{std::move(chunk), std::nullopt});
  }

  // Takes back a used buffer with its capacity, so steady capture seldom allocates. Without a
  // spare it returns an empty vector that grows as it is filled.
  std::vector<std::byte> spare_chunk() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<std::byte> chunk = std::move(spare_.back());
    spare_.pop_back();
    return chunk;
  }

  // For stereo F32 at 48000 Hz this is 8 × 48000 × 60 = 23,040,000 bytes. The limit counts bytes,
  // not blocks, so it holds whatever fragment sizes the server delivers.
  std::size_t max_queued_bytes() const {
    return frame_bytes_ * std::size_t{config_.rate_hz} * kMaxQueuedSeconds;
  }

  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      // Errors pass even when the queue is full, so a stalled handler still learns that the stream
      // failed. A block that would exceed the limit is dropped whole, which keeps later samples
      // aligned to frames.
      if (!item.error && queued_bytes_ + item.bytes.size() > max_queued_bytes()) {
        ++dropped_blocks_;
        return;
      }
      queued_bytes_ += item.bytes.size();
      queue_.push_back(std::move(item));
    }
    wake_.notify_one();
  }

  // Delivery thread. A handler that fails is reported as a panic and, through the error handler, as a
  // failure of the stream; the blocks after it are discarded.
  void deliver_loop() {
    bool handler_failed = false;
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        // The queue is tested before stopping_ has any effect: on stop the loop keeps delivering
        // until the queue is empty, and only then returns.
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= item.bytes.size();
      }
      // Runs without the mutex, so a slow handler does not block push() on the main-loop thread.
      // After a failure the loop keeps emptying the queue without calling either handler again.
      if (!handler_failed) handler_failed = !deliver(item);
      // Clearing keeps the capacity, which is what makes the buffer worth reusing. Beyond
      // kSpareChunks it is simply freed.
      item.bytes.clear();
      std::lock_guard lock(mutex_);
      if (spare_.size() < kSpareChunks) spare_.push_back(std::move(item.bytes));
    }
  }

  // Hands one item to its handler; false when the block handler failed, which is then reported as a panic
  // and, through the error handler, as the stream's failure.
  bool deliver(const Item& item) {
    if (item.error) {
      if (on_error_) core::run_guarded([&] { on_error_(*item.error); });
      return true;
    }
    if (!on_block_) return true;
    // The block is a view into the item's buffer, which is recycled after this call. A handler
    // that needs the samples later must copy them.
    const std::optional<core::PanicInfo> panic = core::run_guarded([&] { on_block_(block_of(item.bytes)); });
    if (!panic) return true;
    const StreamError failed{StreamError::Kind::BackendSpecific,
                             fmt::format("the capture block handler failed: {}",
                                         panic->payload.value_or(core::kNonStringPanicPayload))};
    if (on_error_) core::run_guarded([&] { on_error_(failed); });
    return false;
  }

  // The spans count interleaved samples, not frames: 7680 bytes of stereo F32 are 1920 floats, or
  // 960 frames. U16 data has already been flipped back in take_data().
  InputBlock block_of(const std::vector<std::byte>& bytes) const {
    switch (config_.format) {
      case SampleFormat::I16:
        return std::span<const int16_t>(reinterpret_cast<const int16_t*>(bytes.data()), bytes.size() / 2);
      case SampleFormat::U16:
        return std::span<const uint16_t>(reinterpret_cast<const uint16_t*>(bytes.data()), bytes.size() / 2);
      default:
        return std::span<const float>(reinterpret_cast<const float*>(bytes.data()), bytes.size() / 4);
    }
  }

  const StreamConfig config_;
  InputBlockHandler on_block_;
  StreamErrorHandler on_error_;
  std::size_t frame_bytes_ = 1;
  std::unique_ptr<PulseClient> client_;
  pa_stream* stream_ = nullptr;

  // Main-loop thread only (or under the loop lock).
  std::vector<std::byte> carry_;
  bool ready_ = false;
  bool failure_reported_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;  // of the blocks in queue_
  std::vector<std::vector<std::byte>> spare_;
  std::uint64_t dropped_blocks_ = 0;
  bool stopping_ = false;
  // Started before the stream exists and joined in stop(), after the stream has been detached.
  core::NamedThread deliverer_;
};

class PulseOutputStream final : public AudioStream {
 public:
  static core::Result<std::unique_ptr<AudioStream>> open(const DeviceInfo& device, const StreamConfig& config,
                                                         OutputFillHandler on_fill,
                                                         StreamErrorHandler on_error) {
    MURMELO_TRY_ASSIGN(const pa_sample_spec spec, wire_spec(config));
    std::unique_ptr<PulseOutputStream> s(
        new PulseOutputStream(config, std::move(on_fill), std::move(on_error)));
    s->frame_bytes_ = pa_frame_size(&spec);
    MURMELO_TRY_ASSIGN(s->client_, PulseClient::connect("pulse-playback"));

    LoopLock lock(s->client_->loop());
    const pa_channel_map map = wire_map(device, spec);
    s->stream_ = pa_stream_new(s->client_->context(), "cue", &spec, &map);
    if (s->stream_ == nullptr) {
      return core::Error(
          fmt::format("cannot create a playback stream: {}", context_error(s->client_->context())));
    }
    pa_stream_set_state_callback(s->stream_, on_state, s.get());
    pa_stream_set_write_callback(s->stream_, on_write, s.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // 40 ms of audio is the target fill level; the server asks for more as the buffer drains below
    // it. The other fields are left to the server.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackTargetUs, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // Unlike capture, playback leaves out DONT_MOVE, so the server may move the stream to another
    // sink. It starts corked and waits for play().
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(s->stream_, device.server_name.c_str(), &attr, flags, nullptr, nullptr) <
        0) {
      return core::Error(fmt::format("cannot open a playback stream on {}: {}", device.server_name,
                                     context_error(s->client_->context())));
    }
    MURMELO_TRY_STATUS(wait_stream_ready(*s->client_, s->stream_, "playback", device));
    s->ready_ = true;
    return std::unique_ptr<AudioStream>(std::move(s));
  }

  ~PulseOutputStream() override {
    stop();
    client_.reset();
  }

  core::Status play() override {
    LoopLock lock(client_->loop());
    return uncork(*client_, stream_);
  }

  // No thread of its own to join here: once the callbacks are off under the lock, no fill is
  // running or will start. Audio still buffered at the server is not waited for.
  void stop() override { detach(client_.get(), stream_); }

 private:
  PulseOutputStream(const StreamConfig& config, OutputFillHandler on_fill, StreamErrorHandler on_error)
      : config_(config), on_fill_(std::move(on_fill)), on_error_(std::move(on_error)) {}

  static void on_state(pa_stream* stream, void* userdata) {
    core::run_guarded([&] {
      auto* self = static_cast<PulseOutputStream*>(userdata);
      signal_loop(self->client_->loop());
      if (pa_stream_get_state(stream) != PA_STREAM_FAILED || !self->ready_ || self->failure_reported_) return;
      self->failure_reported_ = true;
      // Called directly on the main-loop thread with its lock held, unlike capture, which goes
      // through a queue. The handler must not call play() or stop() on this stream, because both
      // lock the loop.
      if (self->on_error_) self->on_error_(stream_error_of(self->client_->context()));
    });
  }

  static void on_write(pa_stream* stream, std::size_t requested, void* userdata) {
    auto* self = static_cast<PulseOutputStream*>(userdata);
    // The server may offer a smaller buffer than it asked for, so the request is met in pieces. If
    // 7056 bytes are requested and 4096 granted, a second round handles the remaining 2960.
    while (requested > 0) {
      void* data = nullptr;
      std::size_t bytes = requested;
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || data == nullptr) return;
      // Never more than still requested, so the subtraction below cannot wrap, and rounded down to
      // whole frames because the server refuses partial ones.
      bytes = std::min(bytes, requested) / self->frame_bytes_ * self->frame_bytes_;
      if (bytes == 0) {
        // Less than one frame is left. A buffer obtained with begin_write has to be written or
        // cancelled, and the rest waits for the next request.
        pa_stream_cancel_write(stream);
        return;
      }
      // A fill that fails plays silence instead of unwinding into libpulse.
      if (core::run_guarded([&] { self->fill(data, bytes); })) std::memset(data, 0, bytes);
      if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      requested -= bytes;
    }
  }

  // Passes the handler a typed view of the server's buffer, so the samples are produced in place.
  // For U16 the flip follows the handler, since the buffer must hold S16 when it is written. If
  // the handler throws, the flip is skipped, and on_write then overwrites the whole buffer with
  // zeros, which are silence in both wire formats.
  void fill(void* data, std::size_t bytes) {
    switch (config_.format) {
      case SampleFormat::I16:
        if (on_fill_) on_fill_(std::span<int16_t>(static_cast<int16_t*>(data), bytes / 2));
        break;
      case SampleFormat::U16:
        if (on_fill_) on_fill_(std::span<uint16_t>(static_cast<uint16_t*>(data), bytes / 2));
        flip_top_bits(data, bytes / 2);
        break;
      default:
        if (on_fill_) on_fill_(std::span<float>(static_cast<float*>(data), bytes / 4));
        break;
    }
  }

  const StreamConfig config_;
  OutputFillHandler on_fill_;
  StreamErrorHandler on_error_;
  std::size_t frame_bytes_ = 1;
  std::unique_ptr<PulseClient> client_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool failure_reported_ = false;
};

core::Result<std::string> device_name(const DeviceInfo& device) {
  if (!device.description) return core::Error(fmt::format("{} has no description", device.server_name));
  return *device.description;
}

// Holds a snapshot taken when the device was listed, so name and default configuration need no
// server access. The device may have gone since then; building a stream then returns the error.
class PulseInputDevice final : public InputDevice {
 public:
  explicit PulseInputDevice(DeviceInfo info) : info_(std::move(info)) {}
  core::Result<std::string> name() const override { return device_name(info_); }
  core::Result<StreamConfig> default_input_config() const override { return default_config(info_); }
  core::Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                InputBlockHandler on_block,
                                                                StreamErrorHandler on_error) override {
    return PulseInputStream::open(info_, config, std::move(on_block), std::move(on_error));
  }

 private:
  DeviceInfo info_;
};

class PulseOutputDevice final : public OutputDevice {
 public:
  explicit PulseOutputDevice(DeviceInfo info) : info_(std::move(info)) {}
  core::Result<std::string> name() const override { return device_name(info_); }
  core::Result<StreamConfig> default_output_config() const override { return default_config(info_); }
  core::Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                 OutputFillHandler on_fill,
                                                                 StreamErrorHandler on_error) override {
    return PulseOutputStream::open(info_, config, std::move(on_fill), std::move(on_error));
  }

 private:
  DeviceInfo info_;
};

// Keeps no state between calls: each query connects afresh, and each stream built later makes its
// own connection. So a server restart does not leave the host itself unusable.
class PulseAudioHost final : public AudioHost {
 public:
  core::Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override {
    // The list is not filtered, so a sink's monitor source appears as an input device as well.
    MURMELO_TRY_ASSIGN(std::vector<DeviceInfo> infos, list_devices(Direction::Capture));
    std::vector<std::unique_ptr<InputDevice>> devices;
    for (DeviceInfo& info : infos) devices.push_back(std::make_unique<PulseInputDevice>(std::move(info)));
    return devices;
  }

  std::unique_ptr<InputDevice> default_input_device() override {
    std::optional<DeviceInfo> info = default_device(Direction::Capture);
    // Null covers both a server that cannot be reached and one without a default source. Callers
    // that need the reason can use input_devices(), which returns an error.
    if (!info) return nullptr;
    return std::make_unique<PulseInputDevice>(std::move(*info));
  }

  core::Result<std::vector<std::unique_ptr<OutputDevice>>> output_devices() override {
    MURMELO_TRY_ASSIGN(std::vector<DeviceInfo> infos, list_devices(Direction::Playback));
    std::vector<std::unique_ptr<OutputDevice>> devices;
    for (DeviceInfo& info : infos) devices.push_back(std::make_unique<PulseOutputDevice>(std::move(info)));
    return devices;
  }

  std::unique_ptr<OutputDevice> default_output_device() override {
    std::optional<DeviceInfo> info = default_device(Direction::Playback);
    if (!info) return nullptr;
    return std::make_unique<PulseOutputDevice>(std::move(*info));
  }
};

}  // namespace

// Does not contact the server, so it succeeds without one; connection errors show up in the later
// calls.
std::shared_ptr<AudioHost> make_system_audio_host() { return std::make_shared<PulseAudioHost>(); }

}  // namespace murmelo::platform
