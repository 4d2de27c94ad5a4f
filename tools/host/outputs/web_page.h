#pragma once
// The commissioning page's requests: the page itself and its script, the plotting library
// from its Debian package, the gateway's and a meter's state as JSON, plots from the
// history, and writes. Writes are taken only for a meter the gateway file lets take them
// and only with the write token; everything else is read-only. Every answer forbids
// scripts from elsewhere (Content-Security-Policy).
#include <chrono>
#include <memory>
#include <string>

#include "published_meter.h"
#include "web_http.h"

class WebState;

struct WebPageSettings {
  std::string write_token;   // empty: the page takes no writes
  std::string history_path;  // empty: no plots
  std::string chart_js = "/usr/share/javascript/chart.js/chart.min.js";
};

class WebPage {
 public:
  WebPage(WebPageSettings settings, std::vector<PublishedMeter> meters,
          std::shared_ptr<const WebState> state, WriteSubmitter submit);

  // False when the path is not the page's (the caller answers it).
  bool handle(const WebRequest& request, WebResponse* response) const;

 private:
  WebResponse api(const std::string& path, const std::string& query,
                  const WebRequest& request) const;
  WebResponse write(const std::string& query, const WebRequest& request) const;
  WebResponse plot(const std::string& query) const;

  WebPageSettings settings_;
  std::vector<PublishedMeter> meters_;
  std::shared_ptr<const WebState> state_;
  WriteSubmitter submit_;
};

// `a` and `b` equal, in a time that depends on their lengths only.
bool same_token(const std::string& a, const std::string& b);
// %XX and + decoded; false for a broken escape.
bool url_decode(const std::string& text, std::string* out);
