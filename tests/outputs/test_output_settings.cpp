// The gateway file's "mqtt" and "metrics" members: each bad one named by its path, the
// broker URL taken apart, the password read from its file alone.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "output_events.h"
#include "output_settings.h"

namespace {

// Checks how JSON members become MQTT and metrics settings, and how the secrets they point to are
// then read from files. The parsing tests hand a JSON value to parse_mqtt_settings or
// parse_metrics_settings and compare the error text whole, since it carries the member's path. The
// PasswordFile fixture makes a temporary file and points the settings at it; its tests write a
// text and a mode, then run read_mqtt_password or read_write_token and look at secret, warning and
// error.
Json::Value json(const std::string& text) {
  return outputs_test::parse_json(text);
}

TEST(MqttSettings, BrokerUrlsTakenApart) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls;
  };
  // Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. A slash at the end is
  // dropped, and so are the brackets of an IPv6 host, whose inner colons must not be taken for the
  // port's.
  const Case cases[] = {
      {"mqtt://broker.lan", "broker.lan", 1883, false},
      {"mqtt://127.0.0.1:11883/", "127.0.0.1", 11883, false},
      {"mqtts://broker.lan", "broker.lan", 8883, true},
      {"mqtt://[::1]:1884", "::1", 1884, false},
  };
  for (const Case& c : cases) {
    MqttSettings s;
    std::string error;
    // A mqtts URL without "ca_file" is refused, so the TLS row needs one to get as far as the
    // checks.
    const std::string extra = c.tls ? ", \"ca_file\": \"/etc/ssl/ca.pem\"" : "";
    ASSERT_TRUE(parse_mqtt_settings(json(std::string("{\"url\": \"") + c.url + "\"" + extra + "}"),
                                    &s, &error))
        << c.url << ": " << error;
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.host, c.host) << c.url;
    EXPECT_EQ(s.port, c.port) << c.url;
    EXPECT_EQ(s.tls, c.tls) << c.url;
    // Neither member is in the JSON, so these are the defaults.
    EXPECT_EQ(s.prefix, "qm412c");
    EXPECT_TRUE(s.discovery);
  }
}

TEST(MqttSettings, BadMembersNamedByPath) {
  struct Case {
    const char* member;
    const char* error;
  };
  // Port 0, a port above 65535 and a colon with nothing after it share one message. Most other
  // rows have a good URL, so that the member beside it is what gets refused.
  const Case cases[] = {
      {R"({})", "mqtt.url: required"},
      {R"({"url": "tcp://x"})", "mqtt.url: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
      {R"({"url": "mqtt://user:secret@x"})",
       "mqtt.url: no user or password in the URL: use \"username\" and \"password_file\""},
      {R"({"url": "mqtt://x:0"})", "mqtt.url: the port must be a whole number from 1 to 65535"},
      {R"({"url": "mqtt://x:99999"})", "mqtt.url: the port must be a whole number from 1 to 65535"},
      {R"({"url": "mqtt://x:"})", "mqtt.url: the port must be a whole number from 1 to 65535"},
      {R"({"url": "mqtt://"})", "mqtt.url: no host"},
      {R"({"url": "mqtts://x"})", "mqtt.ca_file: required with mqtts://"},
      {R"({"url": "mqtt://x", "qos": 3})", "mqtt.qos: expected a whole number from 0 to 2"},
      {R"({"url": "mqtt://x", "prefix": "a/#"})",
       "mqtt.prefix: no '+' or '#', no '/' at either end"},
      {R"({"url": "mqtt://x", "password": "p"})", "mqtt.password: unknown member"},
      {R"({"url": "mqtt://x", "password_file": "/p"})", "mqtt.password_file: needs \"username\""},
      {R"({"url": "mqtt://x", "discovery": "yes"})", "mqtt.discovery: expected true or false"},
      {R"({"url": "mqtt://x", "discovery_units": {"voltage_a": {"unit": "V"}}})",
       "mqtt.discovery_units.voltage_a.unit: unknown member"},
  };
  for (const Case& c : cases) {
    MqttSettings s;
    std::string error;
    EXPECT_FALSE(parse_mqtt_settings(json(c.member), &s, &error)) << c.member;
    EXPECT_EQ(error, c.error) << c.member;
    // The output stays off after a refusal, even where the URL was good and a later member, such
    // as qos, was not.
    EXPECT_FALSE(s.enabled);
  }
}

TEST(MetricsSettings, LoopbackUnlessSetAndPortChecked) {
  MetricsSettings m;
  std::string error;
  ASSERT_TRUE(parse_metrics_settings(json("{}"), &m, &error));
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.address, "127.0.0.1");
  // m is still enabled from the parse above, so a null value has to switch the output off, not
  // just leave it alone.
  ASSERT_TRUE(parse_metrics_settings(Json::Value(), &m, &error));
  EXPECT_FALSE(m.enabled);
  // Here the range starts at 0, where the broker's port starts at 1.
  EXPECT_FALSE(parse_metrics_settings(json(R"({"port": 70000})"), &m, &error));
  EXPECT_EQ(error, "metrics.port: expected a whole number from 0 to 65535");
  EXPECT_FALSE(parse_metrics_settings(json(R"({"bind": "0.0.0.0"})"), &m, &error));
  EXPECT_EQ(error, "metrics.bind: unknown member");
}

// Gives each test its own file, with the path both in path_ and in settings_.
class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the name it chose over the six X, so this must be an array of its own and not
    // a pointer to a literal.
    char pattern[] = "/tmp/qm412c-pw-XXXXXX";
    const int fd = ::mkstemp(pattern);
    // A failed ASSERT in SetUp keeps the test's body from running with no file.
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
    settings_.username = "gateway";
    settings_.password_file = path_;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void write(const std::string& text, mode_t mode) {
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the mode is set. Opening it also cuts off what an earlier write left. The mode comes from
    // chmod, so the umask has no say in it.
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string path_;
  MqttSettings settings_;
};

TEST_F(PasswordFile, OneLineReadWithoutItsLineFeed) {
  write("s3cret\n", 0600);
  std::string warning, error;
  ASSERT_TRUE(read_mqtt_password(&settings_, &warning, &error)) << error;
  EXPECT_EQ(settings_.password, "s3cret");
  EXPECT_EQ(warning, "");
}

TEST_F(PasswordFile, ReadableByOthersWarnsWithoutThePassword) {
  // With 0644 group and others may read the file. That is worth a warning but no refusal: the read
  // still succeeds.
  write("s3cret\n", 0644);
  std::string warning, error;
  ASSERT_TRUE(read_mqtt_password(&settings_, &warning, &error)) << error;
  EXPECT_EQ(warning,
            "mqtt.password_file: " + path_ + " may be read by others than its owner (chmod 600)");
  EXPECT_EQ(warning.find("s3cret"), std::string::npos);
}

TEST_F(PasswordFile, EmptyOrSeveralLinesRefusedWithoutShowingThem) {
  // A lone line feed holds no password, and of two lines neither is picked: both get the same
  // refusal.
  for (const char* text : {"", "\n", "one\ntwo\n"}) {
    write(text, 0600);
    std::string warning, error;
    EXPECT_FALSE(read_mqtt_password(&settings_, &warning, &error)) << text;
    EXPECT_EQ(error, "mqtt.password_file: " + path_ + ": expected the password alone on one line");
    EXPECT_EQ(settings_.password, "");
  }
  // This name was never created, so the error ends with the system's own text in place of the one
  // about lines.
  settings_.password_file = path_ + ".missing";
  std::string warning, error;
  EXPECT_FALSE(read_mqtt_password(&settings_, &warning, &error));
  EXPECT_EQ(error, "mqtt.password_file: " + path_ + ".missing: No such file or directory");
}

}  // namespace

TEST_F(PasswordFile, ThePagesWriteTokenReadTheSameWay) {
  MetricsSettings m;
  std::string warning, error;
  // The path goes in through the parser here, where the password tests set the field directly.
  ASSERT_TRUE(parse_metrics_settings(json("{\"write_token_file\": \"" + path_ + "\"}"), &m, &error))
      << error;
  write("t0ken\n", 0644);
  ASSERT_TRUE(read_write_token(&m, &warning, &error)) << error;
  EXPECT_EQ(m.write_token, "t0ken");
  EXPECT_EQ(warning, "metrics.write_token_file: " + path_ +
                         " may be read by others than its owner (chmod 600)");
  write("", 0600);
  EXPECT_FALSE(read_write_token(&m, &warning, &error));
  EXPECT_EQ(error, "metrics.write_token_file: " + path_ + ": expected the token alone on one line");
  // Naming no file is not an error, unlike naming an empty one. The token must be empty
  // afterwards, though m held "t0ken" earlier.
  m.write_token_file.clear();
  ASSERT_TRUE(read_write_token(&m, &warning, &error));
  EXPECT_EQ(m.write_token, "") << "no file: the page takes no writes";
}
