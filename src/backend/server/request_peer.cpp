#include "backend/server/request_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vorpix {
namespace {

// Whether \p address (as getsockname()/getpeername() fill it) is \p host at
// \p port.
bool is_address(const sockaddr_storage& address, const std::string& host, int port) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    in_addr want{};
    return ntohs(in.sin_port) == port && ::inet_pton(AF_INET, host.c_str(), &want) == 1 &&
           want.s_addr == in.sin_addr.s_addr;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    in6_addr want{};
    return ntohs(in6.sin6_port) == port && ::inet_pton(AF_INET6, host.c_str(), &want) == 1 &&
           std::memcmp(&want, &in6.sin6_addr, sizeof want) == 0;
  }
  return false;
}

// The descriptor whose two ends are the request's: a TCP connection is the
// one socket with that pair of addresses. -1 when none is (a request that
// came some other way).
int find_connection(const httplib::Request& req) {
  if (req.local_port <= 0 || req.remote_port <= 0) return -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_storage local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    const int n = static_cast<int>(fd);
    if (::getsockname(n, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (!is_address(local, req.local_addr, req.local_port)) continue;
    if (::getpeername(n, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) continue;
    if (!is_address(remote, req.remote_addr, req.remote_port)) continue;
    found = n;
    break;
  }
  ::closedir(fds);
  return found;
}

}  // namespace

RequestPeer::RequestPeer(const httplib::Request& req) : fd_(find_connection(req)) {}

bool RequestPeer::gone() const {
  if (fd_ < 0) return false;
  // Asks without reading or waiting: the page sends nothing more on this
  // connection before it has its answer, so its closing shows as RDHUP.
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace vorpix
