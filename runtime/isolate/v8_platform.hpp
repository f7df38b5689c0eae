// Process-wide V8 initialisation: ICU, the platform (libplatform's, with our page allocator that
// keeps freed heap pages for the next isolate) and V8 itself, done once.
// Safe to call from any thread; later calls return the same platform.
#pragma once

#include <cstddef>

namespace v8 {
class Isolate;
class Platform;
}

namespace runtime::v8_platform {

// Initialises V8 on first call and returns the shared platform (never null).
v8::Platform& ensure_initialized();

// Runs the foreground tasks V8 posted for `isolate` that are due; false when none ran.
// On the isolate's thread only.
bool pump_message_loop(v8::Isolate* isolate);

// Drops the platform's task queue of an isolate just disposed (its tasks are cancelled already).
// On the thread that disposed it.
void isolate_disposed(v8::Isolate* isolate);

// Bytes the pool of freed heap pages holds now, and the most it ever holds (any thread).
std::size_t pooled_page_bytes();
std::size_t pooled_page_limit_bytes();

}  // namespace runtime::v8_platform
