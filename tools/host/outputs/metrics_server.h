#pragma once
// The HTTP endpoint that serves /metrics, on Boost.Beast: one thread of its own with
// asynchronous sockets, so a slow or broken client holds a socket (until its time-out)
// and never a thread, and nothing here waits on the lines. GET and HEAD of /metrics are
// answered; another method there gets 405. Other paths go to the page's handler when there
// is one, else get 404.
#include <functional>
#include <memory>
#include <string>

#include "web_http.h"

class MetricsServer {
 public:
  using Render = std::function<std::string()>;
  // False when the path is not the page's.
  using PageHandler = std::function<bool(const WebRequest&, WebResponse*)>;

  explicit MetricsServer(Render render, PageHandler page = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Port 0: one the system picks (see port()).
  bool start(const std::string& address, int port, std::string* error);
  void stop();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
