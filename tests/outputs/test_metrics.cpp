// The Prometheus output: what the events tell, as promtool accepts it; an offline meter's
// values are not served; the endpoint answers /metrics alone and no client holds it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "metrics_output.h"
#include "metrics_server.h"
#include "output_events.h"
#include "real_servers.h"
#include "round_values.h"

namespace {

using namespace std::chrono_literals;

// Two meters on one line, so the tests can tell what is kept per meter from what is kept per line.
std::vector<PublishedMeter> meters() {
  return {{17, "/dev/ttyUSB0", "halvik_presk_qm412c", false},
          {18, "/dev/ttyUSB0", "halvik_presk_qm412c", false}};
}

using outputs_test::meter_event;

// The fixed time is what the last-round timestamp is compared with. The extra signals cover a
// one-digit circuit, a two-digit circuit and a name with no circuit. The line is overwritten
// because the shared helper leaves its default, /dev/ttyS1.
Event round_event(std::uint32_t data_id, long duration_ms, float voltage) {
  Event e = outputs_test::round_event(
      data_id, voltage, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
      {{"第2回路B相电流", 1.5f, "1.5"}, {"第12回路CT额定电流", 600, "600"}, {"PT", 100, "100"}});
  e.line = "/dev/ttyUSB0";
  e.duration_ms = duration_ms;
  return e;
}

// The newlines on both sides demand a whole line, so a sample ending in " 1" is not found in one
// ending in " 1.5". A sample on the very first line of the text would not be found either.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// One output gets an event of nearly every kind the metrics draw on, then a single render is
// checked twice: promtool judges the format, and the list below the exact samples.
TEST(Metrics, EventsBecomeFamiliesPromtoolAccepts) {
  MetricsOutput out(meters());
  Event up;
  up.kind = EventKind::line_up;
  up.line = "/dev/ttyUSB0";
  out.deliver(up);
  out.deliver(round_event(17, 550, 220.1f));
  // With the 550 ms round before it this fixes the histogram: the sum is 0.55 + 1.2 = 1.75 s, and
  // the cumulative buckets hold 0 at 0.5, 1 at 0.75 and 2 at 1.5. The gauge shows only the later
  // voltage, 221.
  out.deliver(round_event(17, 1200, 221.0f));
  Event failed = meter_event(EventKind::round_failed, 18, "/dev/ttyUSB0");
  failed.reason = "no response";
  failed.state = MeterState::backoff;
  // Meter 18 has only this failure, so it is down, its last-round timestamp stays 0, and its state
  // series read 1 for backoff and 0 for online.
  out.deliver(failed);
  // This event carries the helper's default line, not the meter's own; the alarm is still expected
  // under data_id 17.
  Event alarm = meter_event(EventKind::alarm, 17);
  alarm.alarm.alarm_id = "0418101001";
  alarm.alarm.raised = true;
  out.deliver(alarm);
  Event write = meter_event(EventKind::write, 17);
  // Result 3 is expected to appear as the outcome label "not confirmed".
  write.write.result = 3;
  out.deliver(write);
  Event down;
  down.kind = EventKind::line_down;
  down.line = "/dev/ttyUSB0";
  out.deliver(down);
  up.down_ms = 4000;
  // The second line_up follows a line_down and is the one counted as a reopen: two line_up events,
  // yet line_reopens_total is 1.
  out.deliver(up);
  // A source's text becomes part of the same render, so promtool checks it along with the rest;
  // true and 5 come back as mqtt_connected 1 and mqtt_dropped_total 5.
  out.add_source([] { return mqtt_metrics_text(true, 2, 5); });

  const std::string text = out.render();
  EXPECT_EQ(outputs_test::promtool_problems(text), "") << text;
  const char* expected[] = {
      R"(qm412c_value{data_id="17",signal="A相电压",quantity="voltage_a"} 221)",
      R"(qm412c_value{data_id="17",signal="第2回路B相电流",circuit="2",quantity="current_b"} 1.5)",
      R"(qm412c_value{data_id="17",signal="第12回路CT额定电流",circuit="12",quantity="ct_rated_current"} 600)",
      R"(qm412c_value{data_id="17",signal="PT",quantity="pt_ratio"} 100)",
      R"(qm412c_meter_up{data_id="17"} 1)",
      R"(qm412c_meter_up{data_id="18"} 0)",
      R"(qm412c_meter_state{data_id="18",state="backoff"} 1)",
      R"(qm412c_meter_state{data_id="18",state="online"} 0)",
      R"(qm412c_rounds_completed_total{data_id="17"} 2)",
      R"(qm412c_rounds_failed_total{data_id="18",reason="no response"} 1)",
      R"(qm412c_last_round_timestamp_seconds{data_id="17"} 1700000000)",
      R"(qm412c_last_round_timestamp_seconds{data_id="18"} 0)",
      R"(qm412c_round_duration_seconds_bucket{data_id="17",le="0.5"} 0)",
      R"(qm412c_round_duration_seconds_bucket{data_id="17",le="0.75"} 1)",
      R"(qm412c_round_duration_seconds_bucket{data_id="17",le="1.5"} 2)",
      R"(qm412c_round_duration_seconds_bucket{data_id="17",le="+Inf"} 2)",
      R"(qm412c_round_duration_seconds_sum{data_id="17"} 1.75)",
      R"(qm412c_round_duration_seconds_count{data_id="17"} 2)",
      R"(qm412c_active_alarms{data_id="17"} 1)",
      R"(qm412c_writes_total{data_id="17",outcome="not confirmed"} 1)",
      R"(qm412c_line_up{line="/dev/ttyUSB0"} 1)",
      R"(qm412c_line_reopens_total{line="/dev/ttyUSB0"} 1)",
      R"(qm412c_mqtt_connected 1)",
      R"(qm412c_mqtt_dropped_total 5)",
  };
  for (const char* line : expected) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  // Meter 18 never answered: no value of it is served.
  EXPECT_EQ(text.find("qm412c_value{data_id=\"18\""), std::string::npos);
}

TEST(Metrics, ValuesOfAMeterNotOnlineAreDropped) {
  MetricsOutput out(meters());
  out.deliver(round_event(17, 500, 220.1f));
  // Shows that the value was served before the state change; without this, its absence afterwards
  // would prove nothing.
  ASSERT_NE(out.render().find("qm412c_value{data_id=\"17\""), std::string::npos);
  Event st = meter_event(EventKind::state, 17);
  st.state = MeterState::backoff;
  out.deliver(st);
  std::string text = out.render();
  EXPECT_EQ(text.find("qm412c_value{data_id=\"17\""), std::string::npos) << text;
  EXPECT_TRUE(has_line(text, R"(qm412c_meter_up{data_id="17"} 0)"));
  // The time of the last round tells how old the last values are.
  EXPECT_TRUE(has_line(text, R"(qm412c_last_round_timestamp_seconds{data_id="17"} 1700000000)"));
  // Back with its next round.
  out.deliver(round_event(17, 500, 219.5f));
  text = out.render();
  EXPECT_TRUE(
      has_line(text, R"(qm412c_value{data_id="17",signal="A相电压",quantity="voltage_a"} 219.5)"));
}

TEST(Metrics, OddValuesAndLabelsStayInTheFormat) {
  // The line name holds a quote, a backslash and a newline, the three characters the text format
  // requires to be escaped in a label value.
  MetricsOutput out({{17, "line \"A\"\\\n", "t", false}});
  Event r = round_event(17, 100, std::numeric_limits<float>::infinity());
  // The extra values go into a copy that then replaces the event's round, so the original
  // RoundValues stays as it was.
  auto v = std::make_shared<RoundValues>(*r.values);
  v->values.push_back({"B相电压", std::numeric_limits<float>::quiet_NaN(), "nan"});
  v->values.push_back({"C相电压", -std::numeric_limits<float>::infinity(), "-inf"});
  r.values = v;
  out.deliver(r);
  Event failed = meter_event(EventKind::round_failed, 17);
  failed.reason = "exception response (code 2)";
  out.deliver(failed);
  const std::string text = out.render();
  EXPECT_EQ(outputs_test::promtool_problems(text), "") << text;
  EXPECT_TRUE(
      has_line(text, R"(qm412c_value{data_id="17",signal="A相电压",quantity="voltage_a"} +Inf)"));
  EXPECT_TRUE(
      has_line(text, R"(qm412c_value{data_id="17",signal="B相电压",quantity="voltage_b"} NaN)"));
  // No line_up event was delivered, so the configured line is listed with 0. Its label shows each
  // special character as a two-character escape.
  EXPECT_TRUE(has_line(text, R"(qm412c_line_up{line="line \"A\"\\\n"} 0)"));
}

TEST(Metrics, LabelsFollowTheNamesARoundComesWith) {
  MetricsOutput out(meters());
  out.deliver(round_event(17, 100, 220.1f));
  // A later round of other names: each sample under its own name's labels, no stale one.
  Event r = outputs_test::round_event(17, 219.5f, {}, {{"odd \"name\"\\\n", 2.5f, "2.5"}});
  out.deliver(r);
  // Meter 18 comes with the usual names after meter 17 changed to others, so labels remembered
  // from one meter must not turn up on the other.
  out.deliver(round_event(18, 100, 230.5f));
  const std::string text = out.render();
  EXPECT_EQ(outputs_test::promtool_problems(text), "") << text;
  EXPECT_TRUE(
      has_line(text, R"(qm412c_value{data_id="17",signal="A相电压",quantity="voltage_a"} 219.5)"));
  // A name that is not recognised still gets its sample, with the signal label escaped and no
  // quantity or circuit label.
  EXPECT_TRUE(has_line(text, R"(qm412c_value{data_id="17",signal="odd \"name\"\\\n"} 2.5)"));
  // PT was in meter 17's first round but not in its second, so its sample has to be gone.
  EXPECT_EQ(text.find(R"(qm412c_value{data_id="17",signal="PT")"), std::string::npos) << text;
  EXPECT_TRUE(has_line(text, R"(qm412c_value{data_id="18",signal="PT",quantity="pt_ratio"} 100)"));
}

// Each test gets a fresh server on a port the system picks, asked for with port 0 and read back
// through port(). The served text comes from a fixed callback, so these tests depend on the HTTP
// side alone.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start("127.0.0.1", 0, &error)) << error;
  }
  // `extra` must consist of whole header lines, each with its own line end, because the last
  // "\r\n" added here is the blank line that closes the request head.
  std::string get(const std::string& request_line, const std::string& extra = "") {
    return outputs_test::http_exchange(server_.port(), request_line +
                                                           "\r\nHost: 127.0.0.1\r\nConnection: "
                                                           "close\r\n" +
                                                           extra + "\r\n");
  }
  MetricsServer server_{[] { return std::string("qm412c_mqtt_connected 1\n"); }};
};

// The cases also fix which check wins: a wrong path gives 404 whatever the method, as PUT /other
// shows, and 405 is for /metrics alone. A query string does not change the path, but a trailing
// slash does.
TEST_F(Endpoint, MetricsServedOtherPaths404OtherMethods405) {
  struct Case {
    const char* request;
    const char* status;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1", "HTTP/1.1 200 OK"},
      {"GET /metrics?name[]=x HTTP/1.1", "HTTP/1.1 200 OK"},
      {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/ HTTP/1.1", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed"},
      {"PUT /other HTTP/1.1", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    const std::string response = get(c.request, "Content-Length: 0\r\n");
    // Compares the whole status line, up to the first line end, so the reason phrase counts too.
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status) << c.request;
  }
  const std::string ok = get("GET /metrics HTTP/1.1");
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << ok;
  // Four characters past the start of the blank line the body begins; it must be the callback's
  // text and nothing more.
  EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4), "qm412c_mqtt_connected 1\n");
  const std::string head = get("HEAD /metrics HTTP/1.1");
  // A HEAD answer has to stop after its headers.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  EXPECT_NE(get("POST /metrics HTTP/1.1", "Content-Length: 0\r\n").find("Allow: GET, HEAD\r\n"),
            std::string::npos);
  // A request line with no path or version; only the first 12 characters, through the status code,
  // are compared.
  EXPECT_EQ(get("GARBAGE").substr(0, 12), "HTTP/1.1 400");
}

TEST_F(Endpoint, ClientsThatStallDoNotHoldTheOthers) {
  // Connections that send half a request and then nothing.
  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) {
    const int fd = outputs_test::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    // Nine bytes end in the middle of the path, so the server cannot yet answer and has to keep
    // waiting on this connection.
    ASSERT_GT(::write(fd, "GET /metr", 9), 0);
    stalled.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  // Asked while all 20 stalled connections are still open; they are closed only after the time has
  // been checked.
  const std::string response = get("GET /metrics HTTP/1.1");
  EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK") << response;
  // A server that handled its clients one after another would be stuck on the first stalled one,
  // and get() could then wait for its 20 s receive limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (int fd : stalled) ::close(fd);
}

}  // namespace
