// The MQTT output against a real mosquitto broker: retained state and availability,
// alarms, writes allowed, refused and malformed, the last will of a killed service, and a
// broker that goes away and comes back.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "../scratch_dir.h"
#include "mqtt_output.h"
#include "output_events.h"
#include "real_servers.h"
#include "round_values.h"

namespace {

using namespace std::chrono_literals;
using outputs_test::Received;
using outputs_test::Subscriber;

// An upper limit for waits that should succeed. The polling loops here return as soon as their
// condition holds, so a generous value costs time only when something fails.
constexpr auto kWait = 15s;

using outputs_test::meter_event;
using outputs_test::parse_json;

// The frequency entry is needed besides the voltage: the tests search the payload for the voltage
// text with a comma after it, such as 230.5 and a comma, and that comma exists only when another
// member follows.
Event round_event(std::uint32_t data_id, float voltage) {
  return outputs_test::round_event(data_id, voltage, std::chrono::system_clock::now(),
                                   {{"频率", 50.01f, "50.01"}});
}

Event alarm_event(std::uint32_t data_id, const std::string& id, bool raised) {
  Event e = meter_event(EventKind::alarm, data_id);
  e.alarm.alarm_id = id;
  e.alarm.signal = "A相电压";
  e.alarm.level = 2;
  e.alarm.value_text = raised ? "253.5" : "239";
  e.alarm.alarm_text = raised ? "当前值253.5高于阈值:250" : "";
  e.alarm.raised = raised;
  return e;
}

// One write request as the output handed it to the meter's line, kept so that a test can check the
// command and reuse its tag in the event that ends the write.
struct Submitted {
  std::uint32_t data_id;
  WriteCommand command;
};

// SetUp starts only the broker. Each test calls start_output itself, so it can first change
// settings_ or leave messages on the broker for the output to find. The callbacks passed to the
// output record what it submits and logs, under mutex_.
class MqttBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The broker must be running before its URL and port are copied into the settings below.
    ASSERT_TRUE(broker_.start(&error)) << error;
    settings_.enabled = true;
    settings_.url = broker_.url();
    settings_.host = "127.0.0.1";
    settings_.port = broker_.port();
    settings_.client_id = "qm412c-test-" + std::to_string(::getpid());
    settings_.discovery = false;
  }

  void start_output() {
    // The last field says whether writes are allowed: meter 17 refuses them, meter 18 takes them.
    // The write tests depend on this difference and on there being no meter 99.
    std::vector<PublishedMeter> meters = {{17, "/dev/ttyS1", "halvik_presk_qm412c", false},
                                          {18, "/dev/ttyS1", "halvik_presk_qm412c", true}};
    output_ = std::make_unique<MqttOutput>(
        settings_, meters,
        [this](std::uint32_t id, const WriteCommand& c, std::string*) {
          std::lock_guard<std::mutex> lock(mutex_);
          // Returning true only accepts the request. No line exists behind this callback, so a
          // test must deliver a write event with the same tag before an outcome is published.
          submitted_.push_back({id, c});
          return true;
        },
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          log_.push_back(line);
        });
    std::string error;
    ASSERT_TRUE(output_->start(&error)) << error;
  }

  // Polls every 10 ms until the client is both connected and subscribed, and returns false once
  // the time is up. It also serves after a broker restart, since it looks at the current state and
  // not at a past connect.
  bool connected_within(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      // Subscribed too: a write request sent before would find no one.
      if (output_->client().connected() && output_->client().subscribed()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Returns a copy taken under the lock, so callers can index it while the output may still be
  // adding requests.
  std::vector<Submitted> submitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
  }

  outputs_test::Broker broker_;
  MqttSettings settings_;
  std::unique_ptr<MqttOutput> output_;
  std::mutex mutex_;
  std::vector<Submitted> submitted_;
  std::vector<std::string> log_;
};

TEST_F(MqttBroker, RetainedStateAndAvailabilityFollowTheMeter) {
  start_output();
  ASSERT_TRUE(connected_within(kWait));
  // Seen once as it is published, so that the broker has it before the late subscriber
  // comes: one that subscribes in between gets it as a live message, not a retained one.
  Subscriber early(broker_.port(), "qm412c/17/state");
  ASSERT_TRUE(early.subscribed(kWait));
  output_->deliver(round_event(17, 220.1f));
  ASSERT_TRUE(early.wait_for(
      "qm412c/17/state", [](const Received&) { return true; }, kWait));
  // A subscriber that comes later gets the retained state and availability.
  Subscriber late(broker_.port(), "qm412c/#");
  Received state;
  ASSERT_TRUE(late.wait_for(
      "qm412c/17/state", [](const Received&) { return true; }, kWait, &state));
  EXPECT_TRUE(state.retained);
  const Json::Value s = parse_json(state.payload);
  EXPECT_EQ(s["state"].asString(), "online");
  // The number is parsed as a double and narrowed to float, which must give back exactly the
  // float32 that was delivered.
  EXPECT_EQ(static_cast<float>(s["values"]["A相电压"].asDouble()), 220.1f);
  // The raw text is checked too, because parsing would hide a longer form: 220.1f widened to
  // double prints as about 220.100006, which narrows to the same float. The comma in the search
  // text rules out such extra digits.
  EXPECT_NE(state.payload.find("\"A相电压\":220.1,"), std::string::npos) << state.payload;
  EXPECT_TRUE(late.wait_for(
      "qm412c/17/availability",
      [](const Received& r) { return r.payload == "online" && r.retained; }, kWait));
  EXPECT_TRUE(late.wait_for(
      "qm412c/service/availability", [](const Received& r) { return r.payload == "online"; },
      kWait));
  // Meter 18 has not answered yet.
  EXPECT_TRUE(late.wait_for(
      "qm412c/18/availability", [](const Received& r) { return r.payload == "offline"; }, kWait));

  // A meter in backoff counts as unavailable, so this state event alone must turn its availability
  // from online to offline.
  Event silent = meter_event(EventKind::state, 17);
  silent.state = MeterState::backoff;
  output_->deliver(silent);
  EXPECT_TRUE(late.wait_for(
      "qm412c/17/availability", [](const Received& r) { return r.payload == "offline"; }, kWait));
}

TEST_F(MqttBroker, AlarmRaisedAndClearedNotRetained) {
  start_output();
  ASSERT_TRUE(connected_within(kWait));
  Subscriber sub(broker_.port(), "qm412c/17/alarm");
  ASSERT_TRUE(sub.subscribed(kWait));
  output_->deliver(alarm_event(17, "0418101001", true));
  output_->deliver(alarm_event(17, "0418101001", false));
  // The cleared message was delivered second, so once it has arrived the raised one should be
  // there as well, and the list can be checked for exactly two messages in order.
  Received cleared;
  ASSERT_TRUE(sub.wait_for(
      "qm412c/17/alarm",
      [](const Received& r) { return parse_json(r.payload)["state"] == "cleared"; }, kWait,
      &cleared));
  const auto alarms = sub.messages("qm412c/17/alarm");
  ASSERT_EQ(alarms.size(), 2u);
  const Json::Value raised = parse_json(alarms[0].payload);
  EXPECT_EQ(raised["state"].asString(), "raised");
  EXPECT_EQ(raised["alarm_id"].asString(), "0418101001");
  EXPECT_EQ(raised["signal"].asString(), "A相电压");
  EXPECT_EQ(raised["level"].asInt(), 2);
  EXPECT_EQ(raised["value"].asString(), "253.5");
  EXPECT_EQ(raised["text"].asString(), "当前值253.5高于阈值:250");
  EXPECT_FALSE(alarms[0].retained);
  EXPECT_EQ(parse_json(cleared.payload)["text"].asString(), "");
  // Nothing kept for a later subscriber.
  Subscriber late(broker_.port(), "qm412c/17/alarm");
  ASSERT_TRUE(late.subscribed(kWait));
  // A broker sends retained messages right after a subscription, so this short pause gives a
  // wrongly retained alarm time to show up before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(late.count(), 0u);
}

TEST_F(MqttBroker, WritesConfirmedWhenAllowedRefusedOtherwise) {
  // The + matches one topic level, so this one subscriber sees the results for meters 17, 18 and
  // 99. It subscribes before the output starts, because the refusal of the retained request comes
  // as soon as the output connects.
  Subscriber sub(broker_.port(), "qm412c/+/write/result");
  ASSERT_TRUE(sub.subscribed(kWait));
  // A request the broker kept from before would be carried out again at every connect.
  sub.publish("qm412c/18/write", R"({"id": "w0", "address": 4200, "values": [9]})", true);
  // Kept by the broker before the output subscribes, or the output would get it live.
  Subscriber kept(broker_.port(), "qm412c/18/write");
  ASSERT_TRUE(kept.wait_for(
      "qm412c/18/write", [](const Received& r) { return r.retained; }, kWait));
  start_output();
  ASSERT_TRUE(connected_within(kWait));
  Received stale;
  ASSERT_TRUE(sub.wait_for(
      "qm412c/18/write/result", [](const Received&) { return true; }, kWait, &stale));
  EXPECT_EQ(
      stale.payload,
      R"({"id":"w0","outcome":"refused","reason":"a retained write request is not carried out"})");
  sub.publish("qm412c/18/write", "", true);  // the broker forgets it

  // Allowed for meter 18: handed to its line, the outcome comes back with the id.
  const std::size_t before_w1 = sub.count();
  sub.publish("qm412c/18/write", R"({"id": "w1", "address": 4200, "values": [5]})");
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (submitted().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(submitted().size(), 1u);
  EXPECT_EQ(submitted()[0].data_id, 18u);
  // One value gives command 206; the request with two values further down gives 210. The request
  // itself names only the address and the values.
  EXPECT_EQ(submitted()[0].command.code(), 206);
  EXPECT_EQ(submitted()[0].command.address, 4200);
  // The tag ties an outcome to its request. The first event below is delivered without setting
  // one, so the request needs a non-zero tag to be told apart from it.
  EXPECT_NE(submitted()[0].command.tag, 0u);
  // A write from the command line with the same register and values ends first: it is not
  // the request's outcome, which comes with the request's tag.
  Event done = meter_event(EventKind::write, 18);
  done.write.command = 206;
  done.write.address = 4200;
  done.write.values = {5};
  done.write.result = -1;
  done.write.note = "no reply";
  // Same command, address and values, but result -1 and no request tag. If the output matched on
  // the register and values, it would publish "no answer" for w1 and the comparison below would
  // fail.
  output_->deliver(done);
  done.write.result = 1;
  done.write.note.clear();
  // With the request's tag and result 1, this event is the one that must be published as
  // confirmed.
  done.write.tag = submitted()[0].command.tag;
  output_->deliver(done);
  Received result;
  ASSERT_TRUE(sub.wait_for(
      "qm412c/18/write/result", [](const Received&) { return true; }, kWait, &result, before_w1));
  // The whole text is compared, so key order counts, and so does the absence of other members: a
  // confirmed result has no reason and no reply.
  EXPECT_EQ(result.payload,
            R"({"address":4200,"command":206,"id":"w1","outcome":"confirmed","values":[5]})");
  // Several values, and the meter silent: no answer, with what the line said.
  const std::size_t before_w2 = sub.count();
  sub.publish("qm412c/18/write", R"({"id": 2, "address": 4300, "values": [1, 2]})");
  while (submitted().size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(submitted().size(), 2u);
  EXPECT_EQ(submitted()[1].command.code(), 210);
  // The event is reused for the second request, so command, address, values, result, note and tag
  // are all set again. Result -1 with a note must come out as "no answer", with the note as its
  // reply.
  done.write.command = 210;
  done.write.address = 4300;
  done.write.values = {1, 2};
  done.write.result = -1;
  done.write.note = "no reply";
  done.write.tag = submitted()[1].command.tag;
  output_->deliver(done);
  ASSERT_TRUE(sub.wait_for(
      "qm412c/18/write/result", [](const Received&) { return true; }, kWait, &result, before_w2));
  // The id was sent as the number 2 and must come back as a number, not as the string "2", so that
  // the requester can match it.
  EXPECT_EQ(result.payload, R"({"address":4300,"command":210,"id":2,"outcome":"no answer",)"
                            R"("reply":"no reply","values":[1,2]})");

  // Refused: not allowed for meter 17, a malformed request, a retained one, no such meter.
  struct Case {
    const char* topic;
    const char* payload;
    const char* result_topic;
    const char* reason;
  };
  // Each case has its own reason text, so a request refused on the wrong ground also fails.
  // Indexes in reasons count from zero: in the list 5, "x" the bad entry is values[1]. Meter 99 is
  // not configured, yet its request must still be answered on its own result topic.
  const Case cases[] = {
      {"qm412c/17/write", R"({"id": "w2", "address": 4200, "values": [5]})",
       "qm412c/17/write/result", "writes are not allowed for this meter"},
      {"qm412c/18/write", R"({"id": "w3", "address": 4200, "values": [5, "x"]})",
       "qm412c/18/write/result", "values[1]: expected a whole number from 0 to 65535"},
      {"qm412c/18/write", R"({"id": "w4", "address": 4200})", "qm412c/18/write/result",
       "values: expected a list of 1 to 123 numbers"},
      {"qm412c/99/write", R"({"id": "w6", "address": 4200, "values": [5]})",
       "qm412c/99/write/result", "no meter with data id 99"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, since two of them answer on the same topic as earlier results and
    // an old message would match at once.
    const std::size_t before = sub.count();
    sub.publish(c.topic, c.payload);
    Received refused;
    ASSERT_TRUE(sub.wait_for(
        c.result_topic, [](const Received&) { return true; }, kWait, &refused, before))
        << c.payload;
    const Json::Value r = parse_json(refused.payload);
    EXPECT_EQ(r["outcome"].asString(), "refused") << c.payload;
    EXPECT_EQ(r["reason"].asString(), c.reason) << c.payload;
    EXPECT_EQ(r["id"], parse_json(c.payload)["id"]) << c.payload;
  }
  // Still the two accepted requests from above: a refusal must be decided before the submit
  // callback is reached.
  EXPECT_EQ(submitted().size(), 2u) << "a refused request reached a line";
}

TEST_F(MqttBroker, BrokerBackRepublishesStateAndLosesNoAlarm) {
  start_output();
  ASSERT_TRUE(connected_within(kWait));
  // A durable session: what comes while this subscriber is away is kept for it.
  Subscriber sub(broker_.port(), "qm412c/#", "qm412c-test-durable");
  ASSERT_TRUE(sub.subscribed(kWait));
  output_->deliver(round_event(17, 220.1f));
  ASSERT_TRUE(sub.wait_for(
      "qm412c/17/state", [](const Received&) { return true; }, kWait));

  broker_.stop();
  // Waits until the client has noticed the loss. Events delivered before that would go to a
  // connection it still takes for open, and the test would not exercise the outage.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (output_->client().connected() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(output_->client().connected());
  // While the broker is away: a new round, alarms raised and cleared, the meter offline.
  output_->deliver(round_event(17, 230.5f));
  // Alarm 0418101001 is raised and cleared within the outage. Both changes must survive, unlike
  // the state and availability, where later subscribers need only the last value.
  output_->deliver(alarm_event(17, "0418101001", true));
  output_->deliver(alarm_event(17, "0418101001", false));
  output_->deliver(alarm_event(17, "0418104002", true));
  Event silent = meter_event(EventKind::state, 17);
  silent.state = MeterState::offline;
  output_->deliver(silent);

  std::string error;
  ASSERT_TRUE(broker_.start(&error)) << error;
  // Longer than kWait, to leave room for the client's own timing of its reconnect attempts.
  ASSERT_TRUE(connected_within(40s));
  Subscriber late(broker_.port(), "qm412c/17/+");
  // The predicate asks for 230.5, so the state with 220.1 published before the outage cannot
  // satisfy it.
  EXPECT_TRUE(late.wait_for(
      "qm412c/17/state",
      [](const Received& r) { return r.payload.find("\"A相电压\":230.5,") != std::string::npos; },
      kWait))
      << "the state of the round during the outage was not published again";
  EXPECT_TRUE(late.wait_for(
      "qm412c/17/availability", [](const Received& r) { return r.payload == "offline"; }, kWait));
  // This alarm was delivered last, so its arrival marks the end of the backlog and the full
  // sequence can be compared.
  ASSERT_TRUE(sub.wait_for(
      "qm412c/17/alarm",
      [](const Received& r) { return parse_json(r.payload)["alarm_id"] == "0418104002"; }, kWait));
  std::vector<std::string> seen;
  for (const Received& r : sub.messages("qm412c/17/alarm")) {
    const Json::Value a = parse_json(r.payload);
    seen.push_back(a["alarm_id"].asString() + " " + a["state"].asString());
  }
  // An exact comparison: a lost, repeated or reordered alarm change fails it.
  EXPECT_EQ(seen, (std::vector<std::string>{"0418101001 raised", "0418101001 cleared",
                                            "0418104002 raised"}));
  EXPECT_EQ(output_->client().dropped(), 0u);
}

TEST_F(MqttBroker, QueueOverflowWhileAwayDropsTheOldestAndCountsThem) {
  // Must be set before start_output, which passes the settings to the output.
  settings_.queue_limit = 2;
  start_output();
  ASSERT_TRUE(connected_within(kWait));
  Subscriber sub(broker_.port(), "qm412c/17/alarm", "qm412c-test-overflow");
  ASSERT_TRUE(sub.subscribed(kWait));
  broker_.stop();
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (output_->client().connected() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) {
    output_->deliver(alarm_event(17, id, true));
  }
  // With room for two, a1 and a2 fit, then a3 pushes out a1, a4 pushes out a2 and a5 pushes out
  // a3. That makes three dropped, with a4 and a5 left for the reconnect.
  EXPECT_EQ(output_->client().dropped(), 3u);
  std::string error;
  ASSERT_TRUE(broker_.start(&error)) << error;
  ASSERT_TRUE(connected_within(40s));
  ASSERT_TRUE(sub.wait_for(
      "qm412c/17/alarm",
      [](const Received& r) { return parse_json(r.payload)["alarm_id"] == "a5"; }, kWait));
  std::vector<std::string> seen;
  for (const Received& r : sub.messages("qm412c/17/alarm")) {
    seen.push_back(parse_json(r.payload)["alarm_id"].asString());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a4", "a5"}));
  // log_ is filled by the output's log callback under this mutex, and the output is still running
  // here.
  std::lock_guard<std::mutex> lock(mutex_);
  bool reported = false;
  for (const std::string& line : log_) {
    reported = reported || line.find("3 queued messages were dropped") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

TEST_F(MqttBroker, StoppedServiceLeavesEverythingOffline) {
  start_output();
  ASSERT_TRUE(connected_within(kWait));
  output_->deliver(round_event(17, 220.1f));
  // Called right after the round was delivered, so the offline messages must end up as the last
  // word on each topic, after the online that the round brings for meter 17.
  output_->finish();
  EXPECT_FALSE(output_->client().connected());
  // Subscribes only after the output has ended, so what it sees can come only from messages the
  // broker retained. The + matches "service" as well as the meter ids.
  Subscriber late(broker_.port(), "qm412c/+/availability");
  for (const char* topic :
       {"qm412c/17/availability", "qm412c/18/availability", "qm412c/service/availability"}) {
    EXPECT_TRUE(late.wait_for(
        topic, [](const Received& r) { return r.payload == "offline" && r.retained; }, kWait))
        << topic;
  }
}

TEST_F(MqttBroker, KilledServiceReadsOfflineByItsLastWill) {
  Subscriber sub(broker_.port(), "qm412c/service/availability");
  ASSERT_TRUE(sub.subscribed(kWait));
  // A separate process is needed because the last will is sent when a client vanishes without a
  // proper disconnect, and a client in the test process could not be killed alone.
  const pid_t child = ::fork();
  if (child == 0) {
    MqttClient client(settings_, [](const std::string&) {});
    std::string error;
    // _exit skips the exit handlers and destructors the child inherited from the test process,
    // which belong to the parent. A failed start then shows in the parent as "online" never
    // arriving.
    if (!client.start(&error)) ::_exit(1);
    // pause returns after a handled signal, so the loop keeps the client alive until the parent
    // kills it.
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(sub.wait_for(
      "qm412c/service/availability", [](const Received& r) { return r.payload == "online"; },
      kWait));
  // Taken before the kill, so only a message that arrives afterwards can count as the will.
  const std::size_t before = sub.count();
  ::kill(child, SIGKILL);
  // Reaps the child, so no zombie process is left behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  // A broker forwards a message to an existing subscription without the retained flag, so the will
  // arrives here as a live message. The later subscriber below must get the same text with the
  // flag set, which shows that the will itself was retained.
  EXPECT_TRUE(sub.wait_for(
      "qm412c/service/availability",
      [](const Received& r) { return r.payload == "offline" && !r.retained; }, kWait, nullptr,
      before));
  Subscriber late(broker_.port(), "qm412c/service/availability");
  EXPECT_TRUE(late.wait_for(
      "qm412c/service/availability",
      [](const Received& r) { return r.payload == "offline" && r.retained; }, kWait));
}

}  // namespace

namespace {

// mqtts://: the broker's certificate is checked against the CA file and its name against
// the URL's host; a broker the CA did not sign is never talked to.
class MqttTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and the finished
    // name is read back from the same string.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm412c-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::string error;
    std::filesystem::create_directories(dir_ + "/good");
    std::filesystem::create_directories(dir_ + "/other");
    // Two unrelated CAs: the broker uses the certificate made beside the first, and the second
    // serves only as a CA file that did not sign it.
    ASSERT_TRUE(outputs_test::make_test_ca(dir_ + "/good", &error)) << error;
    ASSERT_TRUE(outputs_test::make_test_ca(dir_ + "/other", &error)) << error;
    broker_.use_tls(dir_ + "/good/server.crt", dir_ + "/good/server.key");
    ASSERT_TRUE(broker_.start(&error)) << error;
  }
  void TearDown() override {
    // The broker is stopped before the directory with its certificate and key is removed.
    broker_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Whether a client with `ca_file` and `host` connects within the time.
  bool connects(const std::string& ca_file, const std::string& host,
                std::chrono::milliseconds within) {
    MqttSettings s;
    s.enabled = true;
    s.tls = true;
    s.host = host;
    s.port = broker_.port();
    s.url = "mqtts://" + host + ":" + std::to_string(s.port);
    s.ca_file = ca_file;
    s.client_id = "qm412c-tls-" + std::to_string(::getpid());
    MqttClient client(s, [](const std::string&) {});
    std::string error;
    // A successful start does not yet mean a connection, so the loop below watches for one. A
    // failed handshake shows only as the time running out.
    if (!client.start(&error)) return false;
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (client.connected()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string dir_;
  outputs_test::Broker broker_;
};

// The accepted case comes first and shows that this broker can be reached over TLS at all, which
// gives the two refusals their meaning. Those always use up their whole time, hence 3 s and not
// kWait.
TEST_F(MqttTls, ConnectsOnlyToTheBrokerItsCaSignedUnderItsName) {
  EXPECT_TRUE(connects(dir_ + "/good/ca.crt", "localhost", kWait));
  // Another CA: the broker's certificate is refused.
  EXPECT_FALSE(connects(dir_ + "/other/ca.crt", "localhost", 3s));
  // The right CA, but the certificate names localhost, not 127.0.0.1.
  EXPECT_FALSE(connects(dir_ + "/good/ca.crt", "127.0.0.1", 3s));
}

}  // namespace

namespace {

// A broker that takes only its user with the right password: the password is read from
// its file and said nowhere, not even when the broker refuses it.
class MqttPassword : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "pw-7Hx!quiet";

  void SetUp() override {
    // Set before the start, so that the broker demands the login from its first connection on.
    broker_.require_password("gateway", kPassword);
    std::string error;
    ASSERT_TRUE(broker_.start(&error)) << error;
  }

  // Whether a client of `user` with the password in a file of `password` connects within
  // the time; what it logged goes to `log`.
  bool connects(const std::string& user, const std::string& password,
                std::chrono::milliseconds within, std::vector<std::string>* log) {
    MqttSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = broker_.port();
    s.url = broker_.url();
    s.client_id = "qm412c-password-" + std::to_string(::getpid());
    s.username = user;
    std::string error;
    std::string warning;
    // An empty password means no file and no password_file setting, so the client offers a user
    // name alone.
    if (!password.empty()) {
      s.password_file = "password";
      // The previous call left the file readable only, so opening it again for writing could fail;
      // removing it first avoids that.
      std::filesystem::remove(s.password_file);
      // The temporary stream is closed at the end of this statement, so the content is on file
      // before it is read below. The added newline must not become part of the password, or the
      // right one would be refused.
      std::ofstream(s.password_file) << password << "\n";
      std::filesystem::permissions(s.password_file, std::filesystem::perms::owner_read);
      if (!read_mqtt_password(&s, &warning, &error)) {
        // Recorded as a failure of its own, since returning false alone would look like the
        // refusal that some cases expect.
        ADD_FAILURE() << error;
        return false;
      }
    }
    std::mutex mutex;
    bool connected = false;
    {
      // The client lives in an inner block, so it is destroyed before the mutex its log callback
      // locks, and before the caller reads the log without a lock.
      MqttClient client(s, [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        log->push_back(line);
      });
      if (!client.start(&error)) {
        ADD_FAILURE() << error;
        return false;
      }
      // Lets the wait end as soon as a refusal is logged, so the refused cases need not use up the
      // whole time. It takes the mutex because lines are added by the client's callback.
      const auto refused = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& line : *log) {
          if (line.find("refused the connection") != std::string::npos) return true;
        }
        return false;
      };
      const auto end = std::chrono::steady_clock::now() + within;
      while (!connected && !refused() && std::chrono::steady_clock::now() < end) {
        connected = client.connected();
        std::this_thread::sleep_for(10ms);
      }
    }
    return connected;
  }

  testing_support::ScratchDir dir_;
  outputs_test::Broker broker_;
};

TEST_F(MqttPassword, RightPasswordConnectsWrongOneIsRefusedAndNeverSaid) {
  std::vector<std::string> log;
  EXPECT_TRUE(connects("gateway", kPassword, kWait, &log));
  struct Case {
    const char* user;
    const char* password;
  };
  // The wrong password starts with the same characters as the right one, so the single search
  // below finds either of them in a log line.
  const Case refused[] = {
      {"gateway", "pw-7Hx!loud"},  // wrong password
      {"gateway", ""},             // none
      {"other", kPassword},        // a user the broker does not know
  };
  for (const Case& c : refused) {
    // The wait in connects ends on any refusal line in the log, so a line left from the case
    // before would end it at once and also pass for this case's report.
    log.clear();
    EXPECT_FALSE(connects(c.user, c.password, kWait, &log)) << c.user << " " << c.password;
    // An assertion and not an expectation, because log.front() below needs at least one line.
    ASSERT_FALSE(log.empty()) << "a refusal not reported";
    bool reported = false;
    for (const std::string& line : log) {
      reported = reported || line.find("refused the connection: ") != std::string::npos;
      // Checked on each logged line and not just the refusal, since the password must not appear
      // in other messages either.
      EXPECT_EQ(line.find("pw-7Hx"), std::string::npos) << line;
    }
    EXPECT_TRUE(reported) << log.front();
  }
}

}  // namespace
