// A real Prometheus server scrapes the endpoint: its query API gives back the value of
// A相电压 that the endpoint served, for the right data id.
#include <gtest/gtest.h>

#include "metrics_output.h"
#include "metrics_server.h"
#include "output_events.h"
#include "real_servers.h"
#include "round_values.h"

namespace {

using namespace std::chrono_literals;

// Takes a voltage down the whole scrape path: round events go into a MetricsOutput, a
// MetricsServer renders them on request, and a Prometheus server pointed at its port is queried
// for the sample. The endpoint has to be started first, because its port is known only then.
Event round_event(std::uint32_t data_id, float voltage) {
  return outputs_test::round_event(data_id, voltage, std::chrono::system_clock::now());
}

TEST(PrometheusScrape, QueryGivesTheServedVoltageOfTheRightMeter) {
  // Same line and same model: the two meters differ in data id and voltage alone, so a mix-up
  // would show.
  MetricsOutput metrics({{17, "/dev/ttyS1", "halvik_presk_qm412c", false},
                         {18, "/dev/ttyS1", "halvik_presk_qm412c", false}});
  metrics.deliver(round_event(17, 220.1f));
  metrics.deliver(round_event(18, 231.7f));
  // The callback holds a reference, so metrics must be declared before the server and outlive it.
  MetricsServer server([&metrics] { return metrics.render(); });
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;
  ASSERT_EQ(outputs_test::promtool_problems(metrics.render()), "");

  outputs_test::PrometheusServer prometheus(server.port());
  const Json::Value series =
      prometheus.first_series(R"(qm412c_value{signal="A相电压",data_id="17"})", 60s);
  ASSERT_FALSE(series.isNull()) << "no sample within 60 s; prometheus said:\n" << prometheus.log();
  EXPECT_EQ(series["metric"]["data_id"].asString(), "17");
  EXPECT_EQ(series["metric"]["quantity"].asString(), "voltage_a");
  EXPECT_EQ(series["metric"]["job"].asString(), "qm412c");
  // The first element is the sample's time, the second its value as text. The float widened to
  // double would read 220.10000610351562.
  EXPECT_EQ(series["value"][1].asString(), "220.1");
}

}  // namespace
