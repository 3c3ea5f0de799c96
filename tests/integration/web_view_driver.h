// Driving a web view of the shell from a test on the main thread: the main loop turned until a condition
// holds, scripts run in the page, and commands invoked as the pages invoke them.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace murmelo::testing {

// The default limit only ends a wait that will never hold: on a busy machine a dozen web processes start at
// once and a page's first load alone can take tens of seconds.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = core::Clock::real().now() + timeout;
  // The answer is the last look's: a second look could see a later state than the one that ended the wait.
  bool held = done();
  while (!held && core::Clock::real().now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

// Runs `body` as an async function in the page and gives its result as JSON text, or "throw: {text}".
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  // Shared with the callback, which may still come after a timed-out wait has returned.
  using Result = std::shared_ptr<std::optional<std::string>>;
  const Result result = std::make_shared<std::optional<std::string>>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        const std::unique_ptr<Result> out(static_cast<Result*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          **out = std::string("throw: ") + (error != nullptr ? error->message : "?");
          if (error != nullptr) g_error_free(error);
          return;
        }
        char* text = jsc_value_to_json(value, 0);
        **out = text != nullptr ? text : "undefined";
        g_free(text);
        g_object_unref(value);
      },
      new Result(result));
  pump_until([&] { return result->has_value(); });
  return result->value_or("timeout");
}

// A script for `run_js` that answers {ok: result} or {err: error} of invoking `cmd` with `args` (a
// JavaScript object literal).
inline std::string invoke_js(const std::string& cmd, const std::string& args = "{}") {
  return "try { return {ok: await window.murmelo.invoke(" + nlohmann::json(cmd).dump() + ", " + args +
         ")}; } catch (e) { return {err: e}; }";
}

}  // namespace murmelo::testing
