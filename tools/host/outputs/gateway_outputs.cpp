/*
 * Builds the outputs that the configuration enables and joins them to the event bus. prepare comes
 * first and fills the secrets into the configuration; start then creates and attaches the outputs,
 * and only afterwards starts the web endpoint and last the MQTT client. The page and the MQTT
 * output share one way to submit writes. stop ends the endpoint alone, while the destructor also
 * finishes the client.
 */
#include "gateway_outputs.h"

#include <cstdio>

#include "event_bus.h"
#include "metrics_output.h"
#include "metrics_server.h"
#include "mqtt_output.h"
#include "web_page.h"
#include "web_state.h"

namespace {

void log_line(const std::string& line) {
  std::fprintf(stderr, "qm412c-host: %s\n", line.c_str());
}

// What the page calls the line.
const char* line_kind(const LineConfig& line) {
  switch (line.network.kind) {
    case LineKind::rtu_over_tcp:
      return "RTU over TCP";
    case LineKind::modbus_tcp:
      return "Modbus TCP";
    case LineKind::serial:
      break;
  }
  return line.rs485 ? "RS-485" : "serial";
}

}  // namespace

GatewayOutputs::GatewayOutputs() = default;

GatewayOutputs::~GatewayOutputs() {
  // The endpoint goes first, so no request reaches the page while the members are torn down.
  stop();
  // Normally ended with the bus; a run that ends early must not leave the client taking
  // requests for meters that are gone.
  if (mqtt_) mqtt_->finish();
}

bool GatewayOutputs::prepare(GatewayConfig& config, std::string* error) {
  std::string warning;
  if (config.mqtt.enabled && !read_mqtt_password(&config.mqtt, &warning, error)) return false;
  if (!warning.empty()) log_line("warning: " + warning);
  // Cleared so that the password's warning is not logged again with the token's.
  warning.clear();
  if (config.metrics.enabled && !read_write_token(&config.metrics, &warning, error)) return false;
  if (!warning.empty()) log_line("warning: " + warning);
  return true;
}

bool GatewayOutputs::start(const GatewayConfig& config, const std::vector<PublishedMeter>& meters,
                           WriteSubmitter submit, EventBus& bus,
                           std::function<std::string()> extra_metrics,
                           const std::string& history_path, std::string* error) {
  if (config.mqtt.enabled) {
    mqtt_ = std::make_shared<MqttOutput>(config.mqtt, meters, submit, log_line);
  }
  if (config.metrics.enabled) {
    metrics_ = std::make_shared<MetricsOutput>(meters);
    if (mqtt_) {
      // Holds its own share of the MQTT output, so a scrape can read the client's counters for as
      // long as the source exists.
      metrics_->add_source([m = mqtt_] {
        const MqttClient& c = m->client();
        return mqtt_metrics_text(c.connected(), c.connects(), c.dropped());
      });
    }
    // Held by reference: the bus must outlive each scrape.
    metrics_->add_source([&bus] { return output_queue_metrics_text(bus); });
    if (extra_metrics) metrics_->add_source(std::move(extra_metrics));
    bus.attach("metrics", metrics_);
    std::vector<WebLine> lines;
    for (const LineConfig& l : config.lines) lines.push_back({l.name, line_kind(l)});
    page_state_ = std::make_shared<WebState>(std::move(lines), meters);
    bus.attach("page", page_state_);
    WebPageSettings page;
    page.write_token = config.metrics.write_token;
    page.history_path = history_path;
    page_ = std::make_unique<WebPage>(page, meters, page_state_, submit);
  }
  if (mqtt_) bus.attach("mqtt", mqtt_);
  // Scrapes read the bus's outputs: the endpoint starts once they are all attached.
  if (metrics_) {
    // The page is passed as a plain pointer, so page_ must outlive the server; declared before
    // server_, it is destroyed after it.
    server_ = std::make_unique<MetricsServer>(
        [m = metrics_] { return m->render(); },
        [p = page_.get()](const WebRequest& request, WebResponse* response) {
          return p->handle(request, response);
        });
    if (!server_->start(config.metrics.address, config.metrics.port, error)) return false;
    // The port is asked of the started server rather than taken from the configuration.
    const std::string url =
        "http://" + config.metrics.address + ":" + std::to_string(server_->port());
    log_line("metrics on " + url + "/metrics");
    log_line("page on " + url + "/" +
             (config.metrics.write_token.empty() ? " (read-only)" : " (writes with the token)"));
  }
  // Without MQTT there is nothing left that can fail, so the start succeeds.
  return !mqtt_ || mqtt_->start(error);
}

void GatewayOutputs::stop() {
  if (server_) server_->stop();
}
