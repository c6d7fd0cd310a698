#pragma once

#include "service/hub/helper_api/routing/reply.hpp"

namespace varnu {

// A way for a reply that is finished on another thread to leave from that thread. A blocking handler ends on
// a pool thread; the connection's own thread may then be waiting for a CPU, for instance behind the loader
// of a program that the handler has just started, and the client need not wait for it too.
class ReplyOutlet {
 public:
  virtual ~ReplyOutlet() = default;

  // Sends the reply to the request being handled, from the calling thread, without waiting for the
  // connection. Called at most once per request, by the thread that finished the request's handler, before
  // the handler's end is posted to the connection: until then the connection, suspended, touches neither the
  // request nor its socket, and holds both alive. False when nothing was sent: the reply then goes the usual
  // way. When true, the connection sends whatever of it is left.
  virtual bool send(const Reply& reply) = 0;
};

}  // namespace varnu
