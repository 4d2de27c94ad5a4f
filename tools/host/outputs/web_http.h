#pragma once
// A request and its answer as the page's handlers see them, apart from the HTTP library:
// the handlers are tested without a socket.
#include <string>
#include <utility>
#include <vector>

struct WebRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  bool has_token = false;
  std::string token;  // the X-Write-Token header
  std::string body;
};

struct WebResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
