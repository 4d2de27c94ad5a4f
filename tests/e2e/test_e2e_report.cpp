// The analog report filters of "report" end to end: a mode-1 signal is reported again
// only when a filter says so, and a filter under a derived id serves its signal.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

constexpr char kRules[] =
    "[AI]\n"
    "A相电压 = 0418101001,A相电压\n"
    "B相电压 = 0418102001,B相电压\n"
    "C相电压 = 0418103001,C相电压\n"
    "[ALARM]\n"
    "0418301001 = 电压越限\n";

TEST(E2eReport, EachFilterReportsWhenItsTestSaysSo) {
  testing_support::ScratchDir dir;
  dir.write("ini/halvik_presk_qm412c.ini", kRules);
  Json::Value settings = e2e::bench_settings();
  settings["appSetting"]["b_mode"] = 1;
  // Phase A by more than 0.5 V; phase B every hour, under the id its checks are sent
  // with (4th character 6, 9th 1); phase C has no filter.
  settings["report"]["0418101001"]["absolute"] = 0.5;
  settings["report"]["0416102011"]["period_minutes"] = 60;
  Json::Value scenario;
  for (const double v : {220.0, 220.25, 221.0, 221.25}) {
    scenario["voltage"]["voltage_a"].append(v);
    scenario["voltage"]["voltage_b"].append(v + 10);
    scenario["voltage"]["voltage_c"].append(v + 20);
  }
  const e2e::HostResult r = e2e::run_host({"--simulate", "--json", "--rounds", "4", "--settings",
                                           e2e::write_json("settings.json", settings), "--scenario",
                                           e2e::write_json("scenario.json", scenario)});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto reports = r.of_kind("report");
  struct Expected {
    int round;
    const char* signal_id;
    double value;
  };
  // The first report of each is due at once: nothing was reported before.
  const Expected expected[] = {
      {1, "0418101001", 220.0}, {1, "0418102001", 230.0}, {3, "0418101001", 221.0}};
  ASSERT_EQ(reports.size(), std::size(expected)) << r.out;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i]["round"].asInt(), expected[i].round);
    EXPECT_EQ(reports[i]["signal_id"].asString(), expected[i].signal_id);
    EXPECT_DOUBLE_EQ(reports[i]["value"].asDouble(), expected[i].value);
  }
}

TEST(E2eReport, ABadFilterIsNamedWithStatusTwo) {
  testing_support::ScratchDir dir;
  struct Case {
    const char* report;
    const char* named;
  };
  const Case cases[] = {
      {R"({"0418101001": {"percent": -1}})", "report.0418101001.percent: expected a number"},
      {R"({"0418101001": {"period_minutes": 0}})", "report.0418101001.period_minutes"},
      {R"({"0418101001": {"absolute": "1"}})", "report.0418101001.absolute"},
      {R"({"0418101001": {"every": 1}})", "report.0418101001.every: unknown member"},
      {R"({"0418101001": {}})", "report.0418101001: names no test"},
      {R"([1])", "report: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const e2e::HostResult r = e2e::run_host(
        {"--simulate", "--rounds", "1", "--settings",
         e2e::write_file("settings.json", std::string(R"({"report": )") + c.report + "}")},
        10000);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
}

}  // namespace
