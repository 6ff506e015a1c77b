// SpiderMonkey behind the code.javascript step. Only this file includes the engine's headers.

#include "js_bridge.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <jsapi.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/SourceText.h>
#include <js/String.h>

namespace sorbel {

namespace {

// Evaluated after the user's script: the marker and the two functions that carry rows across.
constexpr const char* kMarshallerPrelude =
    "globalThis.__sorbel_M = '\\u0000BI\\u0000';\n"
    "globalThis.__sorbel_parse = function (s) { return JSON.parse(s, function (k, v) {"
    " if (typeof v !== 'string' || v.indexOf(globalThis.__sorbel_M) !== 0) return v;"
    " var r = v.slice(globalThis.__sorbel_M.length);"
    " return (r === 'NaN' || r === 'Infinity' || r === '-Infinity') ? Number(r) : BigInt(r); }); };\n"
    "globalThis.__sorbel_ser = function (v) { return JSON.stringify(v, function (k, val) {"
    " if (typeof val === 'bigint') return globalThis.__sorbel_M + val.toString();"
    " return (typeof val === 'number' && !isFinite(val)) ? globalThis.__sorbel_M + String(val) : val; }); };\n";

// How often a cancel is looked for while the engine runs user code.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

using Status = JsRowsOutcome::Status;

JsRowsOutcome failed(std::string message) {
  JsRowsOutcome out;
  out.status = Status::Failed;
  out.error = std::move(message);
  return out;
}

JsRowsOutcome cancelled() {
  JsRowsOutcome out;
  out.status = Status::Cancelled;
  return out;
}

// The engine is set up once per process and shut down at exit, before the library's own
// static objects go (they cannot be torn down while the engine still holds them).
bool init_engine_once() {
  static const bool ok = [] {
    if (!JS_Init()) return false;
    std::atexit([] { JS_ShutDown(); });
    return true;
  }();
  return ok;
}

// The native stack the engine may use on this thread: half of the thread's stack, so deep
// recursion in user code raises "too much recursion" instead of overrunning the stack.
std::size_t native_stack_quota() {
  std::size_t size = 1u << 20;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t got = 0;
    if (pthread_attr_getstack(&attr, &addr, &got) == 0 && got != 0) size = got;
    pthread_attr_destroy(&attr);
  }
  return std::min<std::size_t>(size / 2, 64u << 20);
}

// What the interrupt callback reads: the run's cancel flag.
struct InterruptState {
  const std::atomic<bool>* cancel = nullptr;
};

bool on_interrupt(JSContext* cx) {
  auto* state = static_cast<InterruptState*>(JS_GetContextPrivate(cx));
  return !(state && state->cancel && state->cancel->load());
}

// Asks the engine to look at the cancel flag every kCancelPoll while it is alive.
class CancelWatch {
 public:
  CancelWatch(JSContext* cx, const std::atomic<bool>* cancel) {
    if (!cancel) return;
    thread_ = std::thread([this, cx, cancel] {
      std::unique_lock lock(mutex_);
      while (!stop_) {
        if (cancel->load()) JS_RequestInterruptCallback(cx);
        wake_.wait_for(lock, kCancelPoll);
      }
    });
  }
  ~CancelWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// One engine context for one stage, destroyed with it.
using JsContextPtr = std::unique_ptr<JSContext, decltype(&JS_DestroyContext)>;

// Null when the engine cannot start.
JsContextPtr new_js_context() {
  JsContextPtr cx(nullptr, &JS_DestroyContext);
  if (!init_engine_once()) return cx;
  cx.reset(JS_NewContext(JS::DefaultHeapMaxBytes));
  if (!cx) return cx;
  JS_SetNativeStackQuota(cx.get(), native_stack_quota());
  if (!JS::InitSelfHostedCode(cx.get())) cx.reset();
  return cx;
}

std::string utf8_of(JSContext* cx, JS::HandleString str) {
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  if (!chars) {
    JS_ClearPendingException(cx);
    return {};
  }
  return std::string(chars.get());
}

// Why the last engine call failed: the display form of the thrown value, or the kind and
// message of an engine error ("TypeError: ..."). Clears the exception.
std::string take_exception_text(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return "uncatchable error (out of memory or a terminated script)";
  JS::RootedValue exn(cx);
  JS_GetPendingException(cx, &exn);
  JS_ClearPendingException(cx);
  JS::RootedString text(cx, JS::ToString(cx, exn));
  if (!text) {
    JS_ClearPendingException(cx);
    return std::string("uncaught ") + JS::InformalValueTypeName(exn);
  }
  return utf8_of(cx, text);
}

// The failure of an engine call: cancelled when the interrupt stopped it for a cancel, else the
// prefix and the exception's text.
JsRowsOutcome call_failure(JSContext* cx, const std::atomic<bool>* cancel, std::string_view prefix) {
  if (!JS_IsExceptionPending(cx) && cancel && cancel->load()) return cancelled();
  return failed(std::string(prefix) + take_exception_text(cx));
}

JsRowsOutcome row_conversion_failure(JSContext* cx, const std::atomic<bool>* cancel) {
  if (!JS_IsExceptionPending(cx)) return call_failure(cx, cancel, "js: row -> ");
  JS::RootedValue exn(cx);
  JS_GetPendingException(cx, &exn);
  std::string type = JS::InformalValueTypeName(exn);
  return failed("js: row -> " + type + ": " + take_exception_text(cx));
}

bool evaluate(JSContext* cx, std::string_view code, const char* file) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(file, 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedValue ignored(cx);
  return JS::Evaluate(cx, options, source, &ignored);
}

bool callable(const JS::Value& v) { return v.isObject() && JS::IsCallable(&v.toObject()); }

// Runs the script over the rows inside a realm of `cx`; all rooted values live here.
JsRowsOutcome transform_in_realm(JSContext* cx, const std::atomic<bool>* cancel,
                                 const std::string& script, const std::vector<std::string>& rows) {
  JS::RealmOptions realm_options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook,
                                                 realm_options));
  if (!global) return failed("js: engine setup: " + take_exception_text(cx));
  JSAutoRealm realm(cx, global);

  if (!evaluate(cx, script, "transform.js")) return call_failure(cx, cancel, "js: script eval: ");
  JS::RootedValue transform(cx);
  if (!JS_GetProperty(cx, global, "transform", &transform))
    return call_failure(cx, cancel, "js: lookup transform: ");
  if (!callable(transform)) return failed("js: script must define a global `transform` function");
  if (!evaluate(cx, kMarshallerPrelude, "marshaller.js"))
    return call_failure(cx, cancel, "js: marshaller setup: ");
  JS::RootedValue parse_fn(cx);
  JS::RootedValue ser_fn(cx);
  if (!JS_GetProperty(cx, global, "__sorbel_parse", &parse_fn)) return call_failure(cx, cancel, "js: parse fn: ");
  if (!JS_GetProperty(cx, global, "__sorbel_ser", &ser_fn)) return call_failure(cx, cancel, "js: ser fn: ");

  JsRowsOutcome out;
  out.rows.reserve(rows.size());
  JS::RootedValue arg(cx);
  JS::RootedValue row_value(cx);
  JS::RootedValue result(cx);
  JS::RootedValue rendered(cx);
  JS::RootedString text(cx);
  for (const std::string& json : rows) {
    if (cancel && cancel->load()) return cancelled();
    if (!parse_fn.isObject()) return failed("js: marshaller missing");
    JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(json.data(), json.size()));
    if (!str) return row_conversion_failure(cx, cancel);
    arg.setString(str);
    if (!JS::Call(cx, JS::UndefinedHandleValue, parse_fn, JS::HandleValueArray(arg), &row_value))
      return row_conversion_failure(cx, cancel);
    if (!JS::Call(cx, JS::UndefinedHandleValue, transform, JS::HandleValueArray(row_value), &result))
      return call_failure(cx, cancel, "js: transform call: ");
    if (result.isNullOrUndefined()) {
      return failed(std::string("js: transform must return an object, got ") +
                    (result.isNull() ? "null" : "undefined") + " (did the function return a value?)");
    }
    if (!ser_fn.isObject()) return failed("js: marshaller missing");
    if (!JS::Call(cx, JS::UndefinedHandleValue, ser_fn, JS::HandleValueArray(result), &rendered))
      return call_failure(cx, cancel, "js: result -> JSON: ");
    if (!rendered.isString()) return failed("js: transform must return an object");
    text = rendered.toString();
    JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, text);
    if (!chars) return call_failure(cx, cancel, "js: result -> JSON: ");
    out.rows.emplace_back(chars.get());
  }
  return out;
}

JsRowsOutcome transform_rows(const std::string& script, const std::vector<std::string>& rows,
                             const std::atomic<bool>* cancel) {
  JsContextPtr engine = new_js_context();
  if (!engine) return failed("js: engine setup: the JavaScript engine could not start");
  InterruptState interrupt{cancel};
  JS_SetContextPrivate(engine.get(), &interrupt);
  if (!JS_AddInterruptCallback(engine.get(), on_interrupt))
    return failed("js: engine setup: the interrupt callback could not be set");
  CancelWatch watch(engine.get(), cancel);
  return transform_in_realm(engine.get(), cancel, script, rows);
}

}  // namespace

}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_js() {
  static const sorbel::JsBridge table{&sorbel::transform_rows};
  return &table;
}
