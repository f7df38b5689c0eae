// Web ops of response-body streams: the driver script writes a body chunk by chunk into a stream
// of the isolate's StreamRegistry and closes it. Isolate thread only.
#pragma once

#include "runtime/host/op_call.hpp"
#include "runtime/host/op_error.hpp"

namespace runtime::ops::web_apis {

// (stream id: i32, chunk: Uint8Array) -> true when the chunk is in the channel; false when the
// id names no open stream or its receiver is gone (the chunk is dropped); when the channel is
// full, a promise that resolves to true once the chunk is in the channel (write order kept) or
// to false when the receiver goes away first. Writers await it before writing more: with
// StreamRegistry::k_max_waiting writes already waiting, a further write throws Error
// "stream write: too many writes waiting for the reader".
host::OpResult op_stream_write(host::OpCall& call);
// (stream id: i32) -> nothing; an id that is not open is ignored.
host::OpResult op_stream_close(host::OpCall& call);
// Ends a response body as failed (the source stream errored): the reader sees the body cut.
host::OpResult op_stream_abort(host::OpCall& call);

}  // namespace runtime::ops::web_apis
