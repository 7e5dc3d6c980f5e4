// Serves the shell page over HTTP on 127.0.0.1 exactly as the window's
// vorpix:// handler answers it (same files, same headers), so the page's
// browser tests run under the policy the desktop really sends. Prints the
// port on the first line of standard output and serves until stdin closes.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/shell_assets.h"

int main() {
  httplib::Server server;
  server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    const std::string uri = "vorpix://app" + req.path;
    const auto answer = vorpix::shell_scheme_response(uri.c_str());
    if (!answer) {
      res.status = 404;
      return;
    }
    for (const auto& [name, value] : answer->headers) {
      res.set_header(std::string(name), std::string(value));
    }
    res.body = std::string(answer->asset->body);
    res.status = 200;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "shell_page_server: cannot bind 127.0.0.1\n");
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  std::cout << port << std::endl;
  // The test holds our standard input open; its end is the signal to stop.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  serving.join();
  return 0;
}
