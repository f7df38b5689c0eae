// Proves the V8 dependency chain: the extracted V8 10.2 creates an isolate and runs a script.
#include <gtest/gtest.h>
#include <v8.h>

#include "runtime/isolate/v8_platform.hpp"

namespace {

// Checks both ends of the version match: the headers at compile time, the linked library at run
// time. rfind with position 0 is a prefix test, so any 10.2 patch level passes.
TEST(V8Smoke, IsVersionTenAndEvaluatesOnePlusOne) {
  static_assert(V8_MAJOR_VERSION == 10, "built against the wrong V8 headers");
  EXPECT_EQ(std::string(v8::V8::GetVersion()).rfind("10.2", 0), 0u) << v8::V8::GetVersion();
  // The platform has to be up before the first isolate is created.
  runtime::v8_platform::ensure_initialized();
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = v8::ArrayBuffer::Allocator::NewDefaultAllocator();
  v8::Isolate* isolate = v8::Isolate::New(params);
  {
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handle_scope(isolate);
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    v8::Context::Scope context_scope(context);
    auto source = v8::String::NewFromUtf8Literal(isolate, "1+1");
    auto script = v8::Script::Compile(context, source).ToLocalChecked();
    auto result = script->Run(context).ToLocalChecked();
    EXPECT_EQ(result->Int32Value(context).FromJust(), 2);
  }
  // Dispose comes after the inner block, whose scopes must have left the isolate. The allocator
  // goes last because the isolate uses it until then.
  isolate->Dispose();
  delete params.array_buffer_allocator;
}

}  // namespace
