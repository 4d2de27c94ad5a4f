#pragma once
// The outputs a gateway file asks for ("mqtt", "metrics" with the commissioning page at "/"),
// attached to the event bus with a queue each and started before any line opens.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway_file.h"
#include "published_meter.h"

class EventBus;
class MetricsOutput;
class MetricsServer;
class MqttOutput;
class WebPage;
class WebState;

class GatewayOutputs {
 public:
  GatewayOutputs();
  ~GatewayOutputs();

  // Reads the broker's password file and the page's write token; false with `error` (a bad
  // setting). Before anything
  // opens, so that a check of the configuration catches it.
  bool prepare(GatewayConfig& config, std::string* error);

  // Attaches and starts what the configuration names; false with `error` when the
  // metrics endpoint cannot listen or the client cannot be made. `extra_metrics` adds
  // families of other parts (the history store's counters) to every scrape. The page plots
  // from `history_path` (read-only; empty: no plots).
  bool start(const GatewayConfig& config, const std::vector<PublishedMeter>& meters,
             WriteSubmitter submit, EventBus& bus, std::function<std::string()> extra_metrics,
             const std::string& history_path, std::string* error);
  // Ends the endpoint; the MQTT output ends with the bus (or with this object).
  void stop();

 private:
  std::shared_ptr<MqttOutput> mqtt_;
  std::shared_ptr<MetricsOutput> metrics_;
  std::shared_ptr<WebState> page_state_;
  std::unique_ptr<WebPage> page_;
  std::unique_ptr<MetricsServer> server_;
};
