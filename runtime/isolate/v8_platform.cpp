#include "runtime/isolate/v8_platform.hpp"

#include <libplatform/libplatform.h>
#include <v8.h>

#include <memory>
#include <mutex>

namespace runtime::v8_platform {

v8::Platform& ensure_initialized() {
  static std::once_flag once;
  // Never destroyed: worker threads may still be disposing their isolates while the process
  // exits, and a platform torn down under them crashes the exit.
  static v8::Platform* platform = nullptr;
  std::call_once(once, [] {
    // ICU data is linked into the system ICU library that libnode uses.
    v8::V8::InitializeICU();
    // Every snapshot file is checked whole once, when first used (JsRuntime::create), and code
    // caches never leave the process: V8's own checks per isolate would repeat that work.
    v8::V8::SetFlagsFromString("--no-verify-snapshot-checksum");
    platform = v8::platform::NewDefaultPlatform().release();
    v8::V8::InitializePlatform(platform);
    v8::V8::Initialize();
  });
  return *platform;
}

}  // namespace runtime::v8_platform
