#pragma once
// Whether the page that sent a request is still waiting for its answer. A
// long step (comparing a large copy with its original) stops when nobody
// will read what it answers: the page was closed or reloaded, or its fetch
// was given up, and the connection closed with it.
//
// httplib 0.11 hands a handler no socket, so the connection is found among
// the process's open descriptors by the two addresses the request names; it
// stays open, and the same socket, for as long as the handler runs.
//
//   RequestPeer peer(req);
//   while (more_to_read()) {
//     if (peer.gone()) return;   // nobody reads the answer
//     ...
//   }

namespace httplib {
struct Request;
}  // namespace httplib

namespace vorpix {

class RequestPeer {
 public:
  /// Looks the connection of \p req up once. Only for the thread that runs
  /// the handler of \p req, while it runs.
  explicit RequestPeer(const httplib::Request& req);

  /// True once the other end has closed the connection (or it failed). A
  /// connection that could not be found is never taken as gone.
  bool gone() const;

 private:
  int fd_ = -1;  // httplib's, never closed here
};

}  // namespace vorpix
