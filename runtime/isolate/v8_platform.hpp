// Process-wide V8 initialisation: ICU, the default platform and V8 itself, done once.
// Safe to call from any thread; later calls return the same platform.
#pragma once

namespace v8 {
class Platform;
}

namespace runtime::v8_platform {

// Initialises V8 on first call and returns the shared platform (never null).
v8::Platform& ensure_initialized();

}  // namespace runtime::v8_platform
