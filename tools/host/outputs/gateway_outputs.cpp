#include "gateway_outputs.h"

#include <cstdio>

#include "event_bus.h"
#include "metrics_output.h"
#include "metrics_server.h"
#include "mqtt_output.h"

namespace {

void log_line(const std::string& line) {
  std::fprintf(stderr, "qm412c-host: %s\n", line.c_str());
}

}  // namespace

GatewayOutputs::GatewayOutputs() = default;

GatewayOutputs::~GatewayOutputs() {
  stop();
  // Normally ended with the bus; a run that ends early must not leave the client taking
  // requests for meters that are gone.
  if (mqtt_) mqtt_->finish();
}

bool GatewayOutputs::prepare(GatewayConfig& config, std::string* error) {
  if (!config.mqtt.enabled) return true;
  std::string warning;
  if (!read_mqtt_password(&config.mqtt, &warning, error)) return false;
  if (!warning.empty()) log_line("warning: " + warning);
  return true;
}

bool GatewayOutputs::start(const GatewayConfig& config, const std::vector<PublishedMeter>& meters,
                           WriteSubmitter submit, EventBus& bus,
                           std::function<std::string()> extra_metrics, std::string* error) {
  if (config.mqtt.enabled) {
    mqtt_ = std::make_shared<MqttOutput>(config.mqtt, meters, std::move(submit), log_line);
  }
  if (config.metrics.enabled) {
    metrics_ = std::make_shared<MetricsOutput>(meters);
    if (mqtt_) {
      metrics_->add_source([m = mqtt_] {
        const MqttClient& c = m->client();
        return mqtt_metrics_text(c.connected(), c.connects(), c.dropped());
      });
    }
    metrics_->add_source([&bus] { return output_queue_metrics_text(bus); });
    if (extra_metrics) metrics_->add_source(std::move(extra_metrics));
    bus.attach("metrics", metrics_);
  }
  if (mqtt_) bus.attach("mqtt", mqtt_);
  // Scrapes read the bus's outputs: the endpoint starts once they are all attached.
  if (metrics_) {
    server_ = std::make_unique<MetricsServer>([m = metrics_] { return m->render(); });
    if (!server_->start(config.metrics.address, config.metrics.port, error)) return false;
    log_line("metrics on http://" + config.metrics.address + ":" + std::to_string(server_->port()) +
             "/metrics");
  }
  return !mqtt_ || mqtt_->start(error);
}

void GatewayOutputs::stop() {
  if (server_) server_->stop();
}
