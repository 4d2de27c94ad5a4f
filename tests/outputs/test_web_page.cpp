// The commissioning page's requests without a socket: writes only for a meter that allows
// them and with the token, requests of the wrong shape refused with the reason, the page's
// files under a policy that forbids scripts from elsewhere and nothing served from outside
// them, the live state with its alarms and writes, and plots from a history file with
// gaps where the meter was silent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "history_store.h"
#include "metrics_server.h"
#include "output_events.h"
#include "real_servers.h"
#include "round_values.h"
#include "values_grid.h"
#include "web_history.h"
#include "web_page.h"
#include "web_state.h"

namespace {

using outputs_test::meter_event;
using outputs_test::parse_json;

// Hands requests straight to WebPage::handle and checks status, headers and body. The WebPageTest
// fixture holds the meters, the live state and the list of writes passed on; page() builds a
// WebPage over them. Events delivered to the WebState are read back through /api/gateway and
// /api/meter. Plots come from a history file written by the test, first through history_plot and
// then through the page. The last test puts a handler of its own behind a MetricsServer and talks
// to it over a socket.
constexpr char kToken[] = "s3cret-token";

// One call of the page's write callback, as the page made it.
struct Submitted {
  std::uint32_t data_id;
  WriteCommand command;
};

class WebPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Meter 17 allows writes and meter 18 does not; the tests of refusals rest on that difference.
    meters_ = {{17, "line1", "halvik_presk_qm412c", true, 1, 1000},
               {18, "line1", "halvik_presk_qm412c", false, 2, 1000}};
    // Built from meters_, so that must be filled first. Pages share this state, so events
    // delivered after a page is made still show up in its answers.
    state_ = std::make_shared<WebState>(std::vector<WebLine>{{"line1", "serial"}}, meters_);
  }

  // The default chart path does not exist, so tests that are not about the library run without it
  // installed.
  WebPage page(const std::string& token, const std::string& history = "",
               const std::string& chart_js = "/nonexistent/chart.min.js") {
    WebPageSettings s;
    s.write_token = token;
    s.history_path = history;
    s.chart_js = chart_js;
    return WebPage(s, meters_, state_,
                   [this](std::uint32_t id, const WriteCommand& c, std::string*) {
                     // Stands in for the gateway's queue and accepts whatever it gets. It writes
                     // into the fixture through this, so a page must not outlive its test.
                     submitted_.push_back({id, c});
                     return true;
                   });
  }

  // Returns the answer even when the page did not take the request; it is then as handle left it.
  // Pass handled to tell the two apart.
  static WebResponse send(const WebPage& p, const char* method, const std::string& target,
                          bool* handled = nullptr) {
    WebRequest r;
    r.method = method;
    r.target = target;
    WebResponse out;
    const bool h = p.handle(r, &out);
    if (handled != nullptr) *handled = h;
    return out;
  }
  static WebResponse get(const WebPage& p, const std::string& target, bool* handled = nullptr) {
    return send(p, "GET", target, handled);
  }

  std::vector<PublishedMeter> meters_;
  std::shared_ptr<WebState> state_;
  std::vector<Submitted> submitted_;
};

// Takes the first header of exactly this name, upper and lower case included.
std::string header(const WebResponse& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.first == name) return h.second;
  }
  return "";
}

TEST_F(WebPageTest, WriteNeedsAMeterThatAllowsItAndTheToken) {
  struct Case {
    const char* what;
    const char* configured;  // the gateway's token; "" takes no writes
    const char* target;
    // Tells a request without the token header, answered with 401, from one whose token is wrong,
    // answered with 403.
    bool has_token;
    const char* token;
    const char* body;
    int status;
    const char* reason;  // in the answer's "error"
  };
  // The wrong tokens include one of the right length that differs in its last character, and one
  // that is just the token's start. The row with value 70000 has a good token and meter, so it
  // gets as far as the body, and the reason names the value by its index.
  const Case cases[] = {
      {"the token", kToken, "/api/write?data_id=17", true, kToken,
       R"({"address": 4200, "values": [5]})", 202, ""},
      {"no token", kToken, "/api/write?data_id=17", false, "", R"({"address":4200,"values":[5]})",
       401, "the write token is missing"},
      {"a wrong token", kToken, "/api/write?data_id=17", true, "s3cret-tokex",
       R"({"address":4200,"values":[5]})", 403, "wrong write token"},
      {"the token's start", kToken, "/api/write?data_id=17", true, "s3cret",
       R"({"address":4200,"values":[5]})", 403, "wrong write token"},
      {"an empty token", kToken, "/api/write?data_id=17", true, "",
       R"({"address":4200,"values":[5]})", 403, "wrong write token"},
      {"a meter without writes", kToken, "/api/write?data_id=18", true, kToken,
       R"({"address":4200,"values":[5]})", 403, "writes are not allowed for this meter"},
      {"no token configured", "", "/api/write?data_id=17", true, "",
       R"({"address":4200,"values":[5]})", 403, "writes are not allowed for this meter"},
      {"a value too large", kToken, "/api/write?data_id=17", true, kToken,
       R"({"address":4200,"values":[70000]})", 400, "values[0]"},
      {"no JSON", kToken, "/api/write?data_id=17", true, kToken, "4200=5", 400, ""},
      {"no meter", kToken, "/api/write?data_id=99", true, kToken,
       R"({"address":4200,"values":[5]})", 404, "no meter with data id 99"},
      {"no data id", kToken, "/api/write", true, kToken, R"({"address":4200,"values":[5]})", 400,
       "data_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list belongs to the fixture and not to the page, so writes from an earlier row would be
    // counted again here.
    submitted_.clear();
    const WebPage p = page(c.configured);
    WebRequest r;
    r.method = "POST";
    r.target = c.target;
    r.has_token = c.has_token;
    r.token = c.token;
    r.body = c.body;
    WebResponse out;
    ASSERT_TRUE(p.handle(r, &out));
    EXPECT_EQ(out.status, c.status) << out.body;
    EXPECT_EQ(out.content_type, "application/json; charset=utf-8");
    const Json::Value v = parse_json(out.body);
    if (c.status == 202) {
      ASSERT_EQ(submitted_.size(), 1u);
      EXPECT_EQ(submitted_[0].data_id, 17u);
      EXPECT_EQ(submitted_[0].command.address, 4200);
      EXPECT_EQ(submitted_[0].command.values, std::vector<std::uint16_t>{5});
      // The answer repeats the command as address=value, so the user sees what was taken.
      EXPECT_EQ(v["queued"].asString(), "4200=5");
    } else {
      EXPECT_TRUE(submitted_.empty()) << "nothing is sent to a meter on a refusal";
      // The reason need only be a part of the error text, so rows can give its telling words
      // alone.
      EXPECT_NE(v["error"].asString().find(c.reason), std::string::npos) << out.body;
    }
  }
  // Only POST writes: a link followed or a page prefetched cannot.
  const WebResponse g = get(page(kToken), "/api/write?data_id=17");
  EXPECT_EQ(g.status, 405);
  EXPECT_EQ(header(g, "Allow"), "POST");
  EXPECT_TRUE(submitted_.empty());
}

TEST(WebToken, ComparesWholeTokens) {
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_TRUE(same_token("", ""));
  EXPECT_FALSE(same_token("abc", "abd"));
  EXPECT_FALSE(same_token("abc", "ab"));
  EXPECT_FALSE(same_token("ab", "abc"));
  EXPECT_FALSE(same_token("", "a"));
  // The length 3 is given because a plain literal would end at the zero byte. A comparison that
  // stopped there, as strcmp does, would see "a" on both sides.
  EXPECT_FALSE(same_token(std::string("a\0b", 3), "a"));
}

TEST_F(WebPageTest, RequestsOfTheWrongShapeGet400WithTheReason) {
  const WebPage p = page(kToken);
  struct Case {
    const char* target;
    int status;
    const char* reason;
  };
  // 4294967296 is 2^32, one more than 32 bits hold; cut to 32 bits it would become 0. A data_id
  // given twice is refused and neither is picked. An escape needs two hex digits after the %, so
  // %zz and a lone %4 both fail. In the last row the missing history is reported, though "x" names
  // no signal either.
  const Case cases[] = {
      {"/api/meter", 400, "data_id: expected one whole number"},
      {"/api/meter?data_id=abc", 400, "data_id: expected a whole number"},
      {"/api/meter?data_id=-1", 400, "data_id: expected a whole number"},
      {"/api/meter?data_id=4294967296", 400, "data_id: expected a whole number"},
      {"/api/meter?data_id=17&data_id=18", 400, "data_id: expected one whole number"},
      {"/api/meter?data_id=17&x=1", 400, "unknown parameter: x"},
      {"/api/meter?data_id=1%zz", 400, "broken %-escape"},
      {"/api/meter?data_id=1%4", 400, "broken %-escape"},
      {"/api/gateway?x", 400, "unknown parameter: x"},
      {"/api/meter?data_id=99", 404, "no meter with data id 99"},
      {"/api/other", 404, "not found"},
      {"/api/plot?data_id=17&span=hour", 400, "signal: expected 1 to 12 names"},
      {"/api/plot?data_id=17&signal=%E9%A2%91%E7%8E%87&span=year", 400, "span: expected hour"},
      {"/api/plot?data_id=17&signal=x&span=hour", 404, "the gateway keeps no history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const WebResponse r = get(p, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    EXPECT_NE(parse_json(r.body)["error"].asString().find(c.reason), std::string::npos) << r.body;
  }
  // The path exists, but only for reading, so the answer is 405 and not 404.
  EXPECT_EQ(send(p, "POST", "/api/gateway").status, 405);
  std::string decoded;
  // Hex digits are taken in either case and a plus becomes a space. The bytes e9 a2 are only the
  // start of a UTF-8 character: decoding passes them on without judging them.
  EXPECT_TRUE(url_decode("a%2Fb+c%e9%A2", &decoded));
  EXPECT_EQ(decoded, "a/b c\xe9\xa2");
}

TEST_F(WebPageTest, ServesItsOwnFilesAndTheLibraryUnderAPolicy) {
  char chart[] = "/tmp/qm412c-chart-XXXXXX";
  const int fd = ::mkstemp(chart);
  ASSERT_GE(fd, 0);
  // Eleven characters, without the closing zero byte, so that the body served can be compared with
  // the plain text further down.
  ASSERT_EQ(::write(fd, "/* chart */", 11), 11);
  ::close(fd);
  const WebPage p = page("", "", chart);
  struct Case {
    const char* target;
    bool handled;
    int status;
    const char* type;
  };
  // A query after "/" does not change which file is served. "/page.js%00" is not taken for
  // "/page.js": the path has to match as it was sent.
  const Case cases[] = {
      {"/", true, 200, "text/html; charset=utf-8"},
      {"/?meter=17", true, 200, "text/html; charset=utf-8"},
      {"/page.js", true, 200, "text/javascript; charset=utf-8"},
      {"/page.css", true, 200, "text/css; charset=utf-8"},
      {"/chart.js", true, 200, "text/javascript; charset=utf-8"},
      {"/api/gateway", true, 200, "application/json; charset=utf-8"},
      // Nothing else: no path of the request reaches the file system.
      {"/../etc/passwd", false, 0, ""},
      {"/chart.js/../../etc/passwd", false, 0, ""},
      {"/page.js%00", false, 0, ""},
      {"//etc/passwd", false, 0, ""},
      {"/index.html", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    bool handled = false;
    const WebResponse r = get(p, c.target, &handled);
    ASSERT_EQ(handled, c.handled);
    // The page left this request alone, so the row's status and type are fillers and not compared.
    if (!handled) continue;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    // Asked of each answer the page gives, the JSON included, not just of the HTML.
    const std::string policy = header(r, "Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(get(p, "/chart.js").body, "/* chart */");
  const WebResponse html = get(p, "/");
  EXPECT_NE(html.body.find("<script src=\"/chart.js\""), std::string::npos);
  // The bare text is searched for, so even a link or a remark with "http" in it would fail here.
  EXPECT_EQ(html.body.find("http"), std::string::npos) << "the page loads nothing from elsewhere";
  // The script puts every name and value in as text: none of the calls that parse markup.
  const std::string script = get(p, "/page.js").body;
  // This too is a plain text search: one of these names in a remark in page.js is enough to fail.
  for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"}) {
    EXPECT_EQ(script.find(markup), std::string::npos) << markup;
  }
  std::remove(chart);
  // This page has the default chart path, where no file is. The request is still the page's own,
  // and the 404 must name libjs-chart.js to tell the user what is missing.
  const WebResponse missing = get(page(""), "/chart.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("libjs-chart.js"), std::string::npos);
  EXPECT_EQ(send(p, "POST", "/").status, 405);
}

TEST_F(WebPageTest, TheStateTellsLinesMetersAlarmsAndWrites) {
  const WebPage p = page(kToken);
  Event up;
  up.kind = EventKind::line_up;
  up.line = "line1";
  state_->deliver(up);
  // The same event again, now with a time the line was down, counts as a reopening. The first one
  // did not, so reopens is 1 after two events.
  up.down_ms = 2000;
  state_->deliver(up);
  // Three seconds back, so the age below has a known value; the tolerance of 1 s covers the time
  // the test itself takes.
  const auto t = std::chrono::system_clock::now() - std::chrono::seconds(3);
  Event round = outputs_test::round_event(17, 253.5f, t);
  round.round = 7;
  state_->deliver(round);
  Event alarm = meter_event(EventKind::alarm, 17);
  // The signal's name is markup on purpose, to show that it comes through unchanged.
  alarm.alarm = {"0418101001", "<script>alert(1)</script>", 2,
                 "253.5",      "当前值253.5高于阈值:250",   true};
  state_->deliver(alarm);

  Json::Value g = parse_json(get(p, "/api/gateway").body);
  EXPECT_TRUE(g["lines"][0]["up"].asBool());
  EXPECT_EQ(g["lines"][0]["reopens"].asInt(), 1);
  const Json::Value m17 = g["meters"][0];
  EXPECT_EQ(m17["data_id"].asInt(), 17);
  EXPECT_EQ(m17["state"].asString(), "online");
  EXPECT_NEAR(m17["age_s"].asDouble(), 3.0, 1.0);
  ASSERT_EQ(m17["alarms"].size(), 1u);
  // Text as the settings spell it: JSON carries it and the page shows it as text.
  EXPECT_EQ(m17["alarms"][0]["signal"].asString(), "<script>alert(1)</script>");
  // Meter 18 has sent nothing yet: it is offline, and its age is null, since 0 would mean a round
  // just now.
  EXPECT_EQ(g["meters"][1]["state"].asString(), "offline");
  EXPECT_TRUE(g["meters"][1]["age_s"].isNull());

  // The same alarm with raised set to false ends it. It leaves the list of standing alarms, while
  // the log keeps both events, the older one first.
  alarm.alarm.raised = false;
  alarm.alarm.alarm_text.clear();
  state_->deliver(alarm);
  Event write = meter_event(EventKind::write, 17);
  write.write.text = "4200=5";
  write.write.command = 206;
  // A result of -1 is shown as "no answer", and the write still counts in writes_done.
  write.write.result = -1;
  write.write.note = "no reply";
  state_->deliver(write);

  const Json::Value m = parse_json(get(p, "/api/meter?data_id=17").body);
  EXPECT_EQ(m["round"].asInt(), 7);
  EXPECT_TRUE(m["alarms"].empty());
  ASSERT_EQ(m["alarm_log"].size(), 2u);
  EXPECT_EQ(m["alarm_log"][0]["state"].asString(), "raised");
  EXPECT_EQ(m["alarm_log"][1]["state"].asString(), "cleared");
  ASSERT_EQ(m["writes"].size(), 1u);
  EXPECT_EQ(m["writes"][0]["outcome"].asString(), "no answer");
  EXPECT_EQ(m["writes_done"].asInt(), 1);
  EXPECT_TRUE(m["allow_writes"].asBool());
  // The grid must be the text format_values_grid makes of the same values, so the page has no
  // layout of its own.
  EXPECT_EQ(m["grid"].asString(), format_values_grid(*round.values));
  EXPECT_EQ(m["signals"][0]["name"].asString(), "A相电压");
  EXPECT_EQ(m["signals"][0]["quantity"].asString(), "voltage_a");
  // Without a token the page offers no writes, whatever the gateway file allows.
  EXPECT_FALSE(parse_json(get(page(""), "/api/meter?data_id=17").body)["allow_writes"].asBool());
  // Here the page has a token and it is the meter that says no: both conditions have to hold.
  EXPECT_FALSE(parse_json(get(p, "/api/meter?data_id=18").body)["allow_writes"].asBool());
}

// A record whose phase A voltage is `ua`.
std::vector<unsigned char> record_with_voltage(float ua) {
  std::vector<unsigned char> record(373, 0);
  // The voltage is a float32 at byte 324, in the byte order of the machine the test runs on.
  // memcpy is used because a float pointer into a byte buffer would break the aliasing rules.
  std::memcpy(&record[324], &ua, 4);
  return record;
}

TEST(WebHistory, OnePointPerRoundAndAGapWhereTheMeterWasSilent) {
  // A directory rather than a single file, because the database may put -wal and -shm files beside
  // itself.
  char dir[] = "/tmp/qm412c-plot-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/history.db";
  // Ten minutes ago: the last round, at 62 s, is still in the past, and the rounds all fall within
  // the last hour, which the request with span=hour needs.
  const std::time_t start = std::time(nullptr) - 600;
  {
    // The store lives in this block only, so the writer is gone before history_plot opens the file
    // by its path.
    HistoryStore store;
    HistoryOpenNote note;
    std::string error;
    ASSERT_TRUE(store.open_for_writing(path, HistorySettings(), &note, &error)) << error;
    std::vector<HistoryRecord> batch;
    // Rounds at 0..4 s, silence, rounds at 60..62 s; another meter's rounds in between.
    const int seconds[] = {0, 1, 2, 3, 4, 60, 61, 62};
    for (int i = 0; i < 8; ++i) {
      const std::time_t t = start + seconds[i];
      // Round i carries 230.1 + i volts, so a plotted value tells which round it came from: the
      // one at 60 s is i = 5 and has 235.1.
      batch.push_back(
          {17, history_time_text(t), 1, record_with_voltage(230.1f + static_cast<float>(i))});
      // Same times but 1.0 V, so a round of the wrong meter would show in the count and in the
      // values.
      batch.push_back({18, history_time_text(t), 1, record_with_voltage(1.0f)});
    }
    // One from before the span is not plotted.
    batch.push_back({17, history_time_text(start - 7200), 1, record_with_voltage(5.0f)});
    ASSERT_TRUE(store.store(batch, std::time(nullptr), &error)) << error;
  }
  PlotQuery q;
  q.data_id = 17;
  q.signals = {"A相电压", "no such signal"};
  // This start takes in the eight rounds and leaves out the record at start - 7200.
  q.from = start - 3600;
  q.to = std::time(nullptr);
  // Rounds 1 s apart stay joined; the 56 s between 4 s and 60 s are more than 4 and become a gap.
  q.gap_s = 4;
  Json::Value out;
  std::string error;
  ASSERT_TRUE(history_plot(path, q, &out, &error)) << error;
  // Counts rounds found in the file, without the point added for the gap.
  EXPECT_EQ(out["rounds"].asInt(), 8);
  ASSERT_EQ(out["t"].size(), 9u);  // eight rounds and one gap
  const Json::Value& ua = out["series"][0]["values"];
  ASSERT_EQ(ua.size(), 9u);
  // Each the float32 the meter sent, as the live values have it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ua[i].asFloat(), 230.1f + static_cast<float>(i)) << i;
  // Points 0 to 4 are the rounds at 0 to 4 s, point 5 is the gap, and the round at 60 s moves on
  // to point 6. The gap's time must lie strictly between its neighbours, so that times keep rising
  // along the plot.
  EXPECT_TRUE(ua[5].isNull());
  EXPECT_GT(out["t"][5].asInt64(), out["t"][4].asInt64());
  EXPECT_LT(out["t"][5].asInt64(), out["t"][6].asInt64());
  EXPECT_EQ(ua[6].asFloat(), 235.1f);
  // Times are in milliseconds: 60 s apart gives 60000.
  EXPECT_EQ(out["t"][6].asInt64() - out["t"][0].asInt64(), 60000);
  // An unknown signal is no error. Its series keeps its place in the order asked for, with null at
  // each time.
  for (const Json::Value& v : out["series"][1]["values"]) EXPECT_TRUE(v.isNull());

  // Bounded: past the limit every k-th round, the gap kept.
  q.max_points = 4;
  // Eight rounds against a limit of 4 make k = 2, which keeps rounds 0, 2, 4 and 6. The gap does
  // not count against the limit, so five points come back, with the gap at index 3. The count of
  // rounds still says 8.
  ASSERT_TRUE(history_plot(path, q, &out, &error)) << error;
  EXPECT_EQ(out["rounds"].asInt(), 8);
  EXPECT_EQ(out["t"].size(), 5u);  // rounds 0, 2, 4, the gap, 6
  EXPECT_TRUE(out["series"][0]["values"][3].isNull());

  // Served with each value by its shortest text, the gap from the meter's interval.
  const std::vector<PublishedMeter> meters = {{17, "line1", "halvik_presk_qm412c", false, 1, 1000}};
  WebPageSettings settings;
  settings.history_path = path;
  const WebPage page(settings, meters, std::make_shared<WebState>(std::vector<WebLine>{}, meters),
                     [](std::uint32_t, const WriteCommand&, std::string*) { return false; });
  WebRequest r;
  r.method = "GET";
  // The escapes spell A相电压 in UTF-8. The span ends now, so the rounds of ten minutes ago are in it
  // and the record from two hours before them is not.
  r.target = "/api/plot?data_id=17&signal=A%E7%9B%B8%E7%94%B5%E5%8E%8B&span=hour";
  WebResponse served;
  ASSERT_TRUE(page.handle(r, &served));
  EXPECT_EQ(served.status, 200) << served.body;
  // Widened to double, 230.1 would be printed as 230.10000610351562. The null shows that the page
  // chose a gap limit itself, since the request names none.
  EXPECT_NE(served.body.find("[230.1,231.1,232.1,233.1,234.1,null,235.1,236.1,237.1]"),
            std::string::npos)
      << served.body;

  // A missing history file must be reported as an error and not pass for an empty plot.
  EXPECT_FALSE(history_plot(std::string(dir) + "/none.db", q, &out, &error));
  EXPECT_FALSE(error.empty());
  // rmdir removes only an empty directory, so the files go first. The -wal and -shm files may be
  // gone already; remove then fails without effect.
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  ::rmdir(dir);
}

}  // namespace

namespace {

// Over a socket: the endpoint hands the page its requests with the token header, and
// /metrics stays the scrape's.
TEST(WebEndpoint, TheTokenHeaderReachesThePageAndMetricsStay) {
  // Declared before the server, whose handler holds a reference to it, and read only after
  // server.stop().
  std::vector<WebRequest> seen;
  MetricsServer server([] { return std::string("qm412c_up 1\n"); },
                       [&seen](const WebRequest& r, WebResponse* out) {
                         // rfind from position 0 tests for the prefix alone. Returning false
                         // leaves the request to the server, which is how /other comes to its 404.
                         if (r.target.rfind("/api/", 0) != 0) return false;
                         seen.push_back(r);
                         // An unusual status on purpose: 401 in the answer shows that it is the
                         // handler's and not the server's own.
                         out->status = 401;
                         out->content_type = "application/json; charset=utf-8";
                         out->headers.emplace_back("Content-Security-Policy", "default-src 'none'");
                         out->body = "{}";
                         return true;
                       });
  std::string error;
  // Port 0 lets the system choose a free port; port() then tells which.
  ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;
  // Content-Length must match the two bytes of the body, or the server would cut it short or wait
  // for more.
  const std::string answer = outputs_test::http_exchange(
      server.port(),
      "POST /api/write?data_id=17 HTTP/1.1\r\nHost: x\r\nX-Write-Token: abc\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  const std::string metrics = outputs_test::http_exchange(
      server.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(metrics.find("qm412c_up 1"), std::string::npos) << metrics;
  const std::string other = outputs_test::http_exchange(
      server.port(), "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.rfind("HTTP/1.1 404", 0), 0u) << other;
  server.stop();
  // One entry for three requests, because the handler records targets under /api/ only.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_TRUE(seen[0].has_token);
  EXPECT_EQ(seen[0].token, "abc");
  EXPECT_EQ(seen[0].body, "{}");
}

}  // namespace
