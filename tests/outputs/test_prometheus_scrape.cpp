// A real Prometheus server scrapes the endpoint: its query API gives back the value of
// A相电压 that the endpoint served, for the right data id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "metrics_output.h"
#include "metrics_server.h"
#include "output_events.h"
#include "real_servers.h"
#include "round_values.h"

namespace {

using namespace std::chrono_literals;

std::string url_encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Event round_event(std::uint32_t data_id, float voltage) {
  return outputs_test::round_event(data_id, voltage, std::chrono::system_clock::now());
}

class PrometheusServer {
 public:
  PrometheusServer(int target_port) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm412c-prom-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
    port_ = outputs_test::free_port();
    std::ofstream(dir_ + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: qm412c\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << target_port << "']\n";
    const std::string config = "--config.file=" + dir_ + "/prometheus.yml";
    const std::string data = "--storage.tsdb.path=" + dir_ + "/data";
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    const std::string log = dir_ + "/prometheus.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execl(QM412C_PROMETHEUS, QM412C_PROMETHEUS, config.c_str(), data.c_str(), listen.c_str(),
              "--log.level=warn", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PrometheusServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The query API's answer for `query` (the body of the response), empty when none came.
  std::string query(const std::string& q) {
    const std::string response = outputs_test::http_exchange(
        port_, "GET /api/v1/query?query=" + url_encode(q) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
  }
  std::string log() const {
    std::ifstream in(dir_ + "/prometheus.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(PrometheusScrape, QueryGivesTheServedVoltageOfTheRightMeter) {
  MetricsOutput metrics({{17, "/dev/ttyS1", "halvik_presk_qm412c", false},
                         {18, "/dev/ttyS1", "halvik_presk_qm412c", false}});
  metrics.deliver(round_event(17, 220.1f));
  metrics.deliver(round_event(18, 231.7f));
  MetricsServer server([&metrics] { return metrics.render(); });
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;
  ASSERT_EQ(outputs_test::promtool_problems(metrics.render()), "");

  PrometheusServer prometheus(server.port());
  const auto end = std::chrono::steady_clock::now() + 60s;
  Json::Value result;
  while (std::chrono::steady_clock::now() < end) {
    const std::string body = prometheus.query(R"(qm412c_value{signal="A相电压",data_id="17"})");
    const Json::Value v = outputs_test::parse_json(body);
    if (v["status"] == "success" && v["data"]["result"].size() > 0) {
      result = v["data"]["result"];
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(result.size(), 1u) << "no sample within 60 s; prometheus said:\n" << prometheus.log();
  EXPECT_EQ(result[0]["metric"]["data_id"].asString(), "17");
  EXPECT_EQ(result[0]["metric"]["quantity"].asString(), "voltage_a");
  EXPECT_EQ(result[0]["metric"]["job"].asString(), "qm412c");
  EXPECT_EQ(result[0]["value"][1].asString(), "220.1");
}

}  // namespace
