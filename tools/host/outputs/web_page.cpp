/*
 * Answers the commissioning page's requests. handle() splits the target at the question mark and
 * sends /api/ paths to api(), which passes writes on to write() and plots to plot(); other paths
 * are served from the built-in assets or the chart library's file. Live state comes from WebState,
 * plots from the history file, and accepted writes leave through submit_. Refusals under /api/ are
 * JSON objects with an "error" text. handle() changes no member, so the settings and the meter
 * list stay as the constructor took them.
 */
#include "web_page.h"

#include <json/writer.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "mqtt_write_request.h"
#include "web_assets.h"
#include "web_history.h"
#include "web_state.h"

namespace {

constexpr char kJson[] = "application/json; charset=utf-8";
// Only this host's own script, styles and requests; no frames, plug-ins or base changes.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Limit on the "signal" parameters in one plot request.
constexpr std::size_t kMaxSignals = 12;

struct Span {
  const char* name;
  long long seconds;
};
// The span words a plot request may use; plot() takes a length of 0 to mean that no word matched,
// so no entry may have 0 seconds.
constexpr Span kSpans[] = {{"hour", 3600}, {"day", 86400}, {"week", 7 * 86400}};

WebResponse text(int status, const std::string& body) {
  WebResponse r;
  r.status = status;
  r.body = body + "\n";
  return r;
}

// Common end of the API answers, errors included. "no-store" keeps caches from handing out an old
// state as the present one.
WebResponse json(int status, const Json::Value& value) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  b["precision"] = 9;  // a float32 by its shortest text (see json_number)
  WebResponse r;
  r.status = status;
  r.content_type = kJson;
  r.body = Json::writeString(b, value);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

WebResponse json_error(int status, const std::string& reason) {
  Json::Value v(Json::objectValue);
  v["error"] = reason;
  return json(status, v);
}

// "a=1&b=2" by name, each decoded; false with `reason` for a broken escape, a member twice
// that may be given once, or one not in `known`.
using Query = std::multimap<std::string, std::string>;
bool parse_query(const std::string& query, std::initializer_list<const char*> known, Query* out,
                 std::string* reason) {
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    std::string name;
    std::string value;
    // Without "=", substr(0, npos) takes the whole part as the name and the value is empty.
    // Decoding comes after the split, so an escaped "&" or "=" stays part of its name or value.
    if (!url_decode(part.substr(0, eq), &name) ||
        !url_decode(eq == std::string::npos ? std::string() : part.substr(eq + 1), &value)) {
      *reason = "broken %-escape in the query";
      return false;
    }
    bool is_known = false;
    for (const char* k : known) is_known = is_known || name == k;
    if (!is_known) {
      *reason = "unknown parameter: " + name;
      return false;
    }
    // Repeats are all kept, in the order given. data_id_of() and plot() count them where a single
    // one is wanted, and plot() relies on the order for its series.
    out->emplace(name, value);
  }
  return true;
}

// Takes exactly one data_id made of digits alone, so a sign, a space or an empty value is refused.
bool data_id_of(const Query& q, std::uint32_t* out, std::string* reason) {
  const auto range = q.equal_range("data_id");
  if (range.first == range.second || std::next(range.first) != range.second) {
    *reason = "data_id: expected one whole number";
    return false;
  }
  const std::string& t = range.first->second;
  unsigned long long n = 0;
  // Ten digits hold the largest 32-bit number and cannot overflow the 64-bit sum. 4294967296 has
  // ten digits too, so it passes here and is refused by the range test below.
  bool ok = !t.empty() && t.size() <= 10;
  for (char c : t) {
    // The cast is needed because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    ok = ok && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (ok) n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || n > 0xFFFFFFFFull) {
    *reason = "data_id: expected a whole number from 0 to 4294967295";
    return false;
  }
  *out = static_cast<std::uint32_t>(n);
  return true;
}

}  // namespace

bool url_decode(const std::string& text, std::string* out) {
  // Cleared before `text` is read, so the two must not be the same string. After a failure `out`
  // holds what was decoded so far.
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      *out += ' ';
    } else if (c != '%') {
      *out += c;
    } else {
      // Both digits must be there: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, the letter
      // A.
      if (i + 2 >= text.size()) return false;
      const auto hex = [](char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

bool same_token(const std::string& a, const std::string& b) {
  // Every byte of the longer is looked at whatever the first difference.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Differing lengths count as a difference from the start. The shorter token is padded with zero
  // bytes below, so a longer one ending in zero bytes would otherwise compare equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

WebPage::WebPage(WebPageSettings settings, std::vector<PublishedMeter> meters,
                 std::shared_ptr<const WebState> state, WriteSubmitter submit)
    : settings_(std::move(settings)),
      meters_(std::move(meters)),
      state_(std::move(state)),
      submit_(std::move(submit)) {}

// HEAD is treated like GET, body included. On false, `response` is left untouched.
bool WebPage::handle(const WebRequest& request, WebResponse* response) const {
  const std::size_t q = request.target.find('?');
  const std::string path = request.target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  const bool reads = request.method == "GET" || request.method == "HEAD";
  WebResponse r;
  // rfind from position 0 tests only the start of the path.
  if (path.rfind("/api/", 0) == 0) {
    r = api(path, query, request);
  } else {
    const WebAsset* asset = nullptr;
    for (std::size_t i = 0; i < kWebAssetCount; ++i) {
      if (path == kWebAssets[i].path) asset = &kWebAssets[i];
    }
    // The chart library is the one path served without being in the asset table.
    if (asset == nullptr && path != "/chart.js") return false;
    if (!reads) {
      r = text(405, "method not allowed: GET or HEAD");
      r.headers.emplace_back("Allow", "GET, HEAD");
    } else if (asset != nullptr) {
      r.content_type = asset->content_type;
      r.body.assign(asset->body, asset->size);
    } else {
      // The one file of the library's package, by its fixed name: nothing of the request
      // goes into the path.
      std::ifstream in(settings_.chart_js, std::ios::binary);
      if (!in) {
        r = text(404, "not found: the plotting library (libjs-chart.js) is not installed");
      } else {
        r.content_type = "text/javascript; charset=utf-8";
        r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
  }
  // Added after the branches have met, so refusals and API answers carry these headers as well as
  // the files.
  r.headers.emplace_back("Content-Security-Policy", kPolicy);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  *response = std::move(r);
  return true;
}

// Routes an API path. The write path comes first because it alone takes POST; for the rest an
// unknown path gives 404 before the method is looked at, so 405 is kept for paths that exist.
WebResponse WebPage::api(const std::string& path, const std::string& query,
                         const WebRequest& request) const {
  const bool reads = request.method == "GET" || request.method == "HEAD";
  if (path == "/api/write") {
    if (request.method != "POST") {
      WebResponse r = json_error(405, "method not allowed: POST");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    return write(query, request);
  }
  const bool known = path == "/api/gateway" || path == "/api/meter" || path == "/api/plot";
  if (!known) return json_error(404, "not found: " + path);
  if (!reads) {
    WebResponse r = json_error(405, "method not allowed: GET or HEAD");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  const auto now = std::chrono::system_clock::now();
  if (path == "/api/gateway") {
    Query q;
    std::string reason;
    // No names are known here, so a parameter of whatever name gives 400.
    if (!parse_query(query, {}, &q, &reason)) return json_error(400, reason);
    Json::Value v = state_->gateway_json(now);
    // These two tell the page what the settings permit, without giving out the token or the path.
    v["writes"] = !settings_.write_token.empty();
    v["history"] = !settings_.history_path.empty();
    return json(200, v);
  }
  if (path == "/api/plot") return plot(query);
  Query q;
  std::string reason;
  std::uint32_t id = 0;
  if (!parse_query(query, {"data_id"}, &q, &reason) || !data_id_of(q, &id, &reason)) {
    return json_error(400, reason);
  }
  Json::Value v = state_->meter_json(id, now);
  // meter_json() returns null for an unknown id; this must be tested before the member access
  // below, which would turn the null into an object.
  if (v.isNull()) return json_error(404, "no meter with data id " + std::to_string(id));
  // Narrowed to the condition write() applies: the meter's own flag and a configured token. A page
  // told otherwise would offer writes that end in 403.
  v["allow_writes"] = v["allow_writes"].asBool() && !settings_.write_token.empty();
  return json(200, v);
}

// Checks run from the request's form to the meter, its permission, the token and last the body, so
// the body is parsed only once the token matches. A missing token gives 401, a wrong one 403.
WebResponse WebPage::write(const std::string& query, const WebRequest& request) const {
  Query q;
  std::string reason;
  std::uint32_t id = 0;
  if (!parse_query(query, {"data_id"}, &q, &reason) || !data_id_of(q, &id, &reason)) {
    return json_error(400, reason);
  }
  const PublishedMeter* meter = nullptr;
  for (const PublishedMeter& m : meters_) {
    if (m.data_id == id) meter = &m;
  }
  if (meter == nullptr) return json_error(404, "no meter with data id " + std::to_string(id));
  // The empty-token test must stay ahead of the comparison: an empty header value would equal an
  // empty configured token.
  if (settings_.write_token.empty() || !meter->allow_writes) {
    return json_error(403, "writes are not allowed for this meter");
  }
  if (!request.has_token) return json_error(401, "the write token is missing (X-Write-Token)");
  if (!same_token(request.token, settings_.write_token)) {
    return json_error(403, "wrong write token");
  }
  MqttWriteRequest w;
  if (!parse_mqtt_write_request(request.body, &w, &reason)) return json_error(400, reason);
  // Shown in the meter's writes as it would be asked for on the command line.
  w.command.text = std::to_string(w.command.address) + "=";
  // Address 100 with the values 1 and 2 becomes "100=1,2".
  for (std::size_t i = 0; i < w.command.values.size(); ++i) {
    w.command.text += (i == 0 ? "" : ",") + std::to_string(w.command.values[i]);
  }
  // False means that the line did not take the write, hence 503 with its reason. On success the
  // answer is 202, not 200, because the write has only been handed over; its outcome arrives later
  // as an event.
  if (!submit_(id, w.command, &reason)) return json_error(503, reason);
  Json::Value v(Json::objectValue);
  v["queued"] = w.command.text;
  return json(202, v);
}

// Checks the whole request before the history file is opened, then lets history_plot() fill the
// answer. The meter must be known here because its interval sets the gap length.
WebResponse WebPage::plot(const std::string& query) const {
  Query q;
  std::string reason;
  PlotQuery p;
  if (!parse_query(query, {"data_id", "signal", "span"}, &q, &reason) ||
      !data_id_of(q, &p.data_id, &reason)) {
    return json_error(400, reason);
  }
  const PublishedMeter* meter = nullptr;
  for (const PublishedMeter& m : meters_) {
    if (m.data_id == p.data_id) meter = &m;
  }
  if (meter == nullptr) {
    return json_error(404, "no meter with data id " + std::to_string(p.data_id));
  }
  const auto signals = q.equal_range("signal");
  for (auto it = signals.first; it != signals.second; ++it) p.signals.push_back(it->second);
  if (p.signals.empty() || p.signals.size() > kMaxSignals) {
    return json_error(400, "signal: expected 1 to " + std::to_string(kMaxSignals) + " names");
  }
  const auto span = q.equal_range("span");
  long long seconds = 0;
  // A missing, repeated or unknown span leaves `seconds` at 0, which is refused below.
  if (span.first != span.second && std::next(span.first) == span.second) {
    for (const Span& s : kSpans) {
      if (span.first->second == s.name) seconds = s.seconds;
    }
  }
  if (seconds == 0) return json_error(400, "span: expected hour, day or week");
  if (settings_.history_path.empty()) return json_error(404, "the gateway keeps no history");
  p.to = std::time(nullptr);
  p.from = static_cast<std::time_t>(static_cast<long long>(p.to) - seconds);
  // A round missed is a pause of two intervals; offline is longer than three.
  p.gap_s = 3LL * meter->interval_ms / 1000 + 1;
  Json::Value out;
  if (!history_plot(settings_.history_path, p, &out, &reason)) {
    return json_error(503, "history: " + reason);
  }
  out["span"] = span.first->second;
  return json(200, out);
}
