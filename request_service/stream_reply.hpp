// Turns an isolate's streamed response (head and body channel) into an HTTP reply whose body is
// pulled straight from the channel, chunk by chunk, without a copy or a forwarding task.
// Thread rule: the reply and its body source belong to the connection task that sends them.
#pragma once

#include <string>

#include "common/http/reply.hpp"
#include "runtime/isolate/types.hpp"

namespace request_service::stream_reply {

// The body of a streamed response as an HTTP body source: each chunk as it arrives, the end once
// the channel is closed and empty, or an error (the transfer is aborted) when the body was cut
// short. Dropping it drops the channel's receiving end: the isolate's further writes go nowhere.
class ResponseBodySource final : public common::http::BodySource {
 public:
  explicit ResponseBodySource(runtime::types::BodyReceiver body) : body_(std::move(body)) {}
  common::async::Task<common::http::BodyChunk> next() override;

 private:
  runtime::types::BodyReceiver body_;
  runtime::types::Bytes current_;  // the chunk handed out last, alive until the next call
};

// The reply for a head. A status outside 200..999 (an interim 1xx included) gives a 500 and the
// body is dropped. Header names are sent in lower case; names that differ only in case are
// merged (values joined with ", " in order; each "set-cookie" keeps its own line); names that
// are not HTTP tokens and values holding control characters are left out; framing and
// connection headers are left to the server. Nothing is added.
common::http::Reply to_reply(runtime::types::StreamingHttpResponse head);

}  // namespace request_service::stream_reply
