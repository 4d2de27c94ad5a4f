// The instruction-count driver of the gateway's outputs, run by bench/callgrind.sh beside
// qm412c-opcount: one round event written as a JSON line, one /metrics scrape of 64
// meters, and the forming of a round's values that every output shares.
//   qm412c-gateway-opcount --case NAME [--iterations N]   under callgrind
//                                                          (--collect-atstart=no) only
//                                                          the operations are collected
//   qm412c-gateway-opcount --list                          the cases
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "callgrind_toggle.h"
#include "event.h"
#include "halvik_presk_qm412c_data.h"
#include "host_report.h"
#include "metrics_output.h"
#include "round_values.h"

namespace {

// Passes run before collection starts, so that first-time work stays out of the count.
constexpr int kWarmUp = 3;
constexpr std::uint32_t kScrapeMeters = 64;
constexpr std::uint32_t kMetersPerLine = 8;

// A record of distinct values as a meter sends them: floats low byte first, then the
// ratios and the time stamp; `round` moves every value.
std::vector<unsigned char> record(int round) {
  std::vector<unsigned char> r(sizeof(HALVIK_PRESK_QM412C_Data_t), 0);
  float value = 220.1f + 0.25f * static_cast<float>(round);
  // Offsets 4 to 339 hold 84 floats; the next loop fills 13 two-byte ratios up to offset 365,
  // setting the low byte and leaving the high one 0.
  for (std::size_t at = 4; at + 4 <= 340; at += 4) {
    std::memcpy(&r[at], &value, sizeof value);
    value += 1.37f;
  }
  for (std::size_t at = 340; at + 2 <= 366; at += 2) {
    r[at] = static_cast<unsigned char>(100 + round);
  }
  // The stamp takes the last seven bytes of the record. Its first two make 0x07E8, 2024, low byte
  // first; the last one runs from 0 to 59 with the round.
  const unsigned char stamp[] = {0xE8, 0x07, 3, 5, 7, 4, static_cast<unsigned char>(round % 60)};
  std::memcpy(&r[r.size() - sizeof stamp], stamp, sizeof stamp);
  return r;
}

Event round_event(std::uint32_t data_id, int round) {
  Event e;
  e.kind = EventKind::round;
  // Integer division: meters 1 to 7 are on "line0", 8 to 15 on "line1" and 64 on "line8". The Rig
  // constructor forms its names the same way, so both agree for a given id.
  e.line = "line" + std::to_string(data_id / kMetersPerLine);
  e.has_meter = true;
  e.data_id = data_id;
  e.round = round;
  e.duration_ms = 148;
  const std::vector<unsigned char> r = record(round);
  e.values = record_values(r.data(), r.size(), e.time);
  return e;
}

// The state of all cases. `null` has to stay declared before `report`, which is initialised with
// it.
struct Rig {
  int round = 0;
  std::FILE* null = std::fopen("/dev/null", "w");
  HostReport report{true, null};
  std::unique_ptr<MetricsOutput> metrics;
  Event next = round_event(1, 0);
  std::vector<unsigned char> next_record = record(0);

  Rig() {
    std::vector<PublishedMeter> meters;
    for (std::uint32_t id = 1; id <= kScrapeMeters; ++id) {
      PublishedMeter m;
      m.data_id = id;
      m.line = "line" + std::to_string(id / kMetersPerLine);
      m.device_type = "qm412c";
      meters.push_back(m);
    }
    metrics = std::make_unique<MetricsOutput>(meters);
    // Each meter delivers one round before the first scrape, so that render has values to write
    // for all of them.
    for (std::uint32_t id = 1; id <= kScrapeMeters; ++id) metrics->deliver(round_event(id, 1));
  }
  ~Rig() {
    if (null != nullptr) std::fclose(null);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
};

struct Case {
  const char* name;
  const char* what;
  void (*prepare)(Rig&);
  void (*op)(Rig&);
};

// Forms the event outside the collected part. The counter is raised first, so the first call gives
// round 1 and differs from the initial round 0.
void next_event(Rig& r) {
  r.next = round_event(1, ++r.round);
}
void next_record(Rig& r) {
  r.next_record = record(++r.round);
}

const Case kCases[] = {
    {"gateway_round_event", "gateway round event, one JSON line", next_event,
     [](Rig& r) { r.report.deliver(r.next); }},
    {"gateway_round_values", "gateway round values, formed once", next_record,
     [](Rig& r) {
       const auto values = record_values(r.next_record.data(), r.next_record.size(), {});
       // Stops the run when nothing was formed, since a count of an empty operation would look
       // like a very good result.
       if (values == nullptr) std::abort();
     }},
    {"metrics_scrape", "one /metrics scrape, 64 meters", nullptr,
     [](Rig& r) {
       if (r.metrics->render().empty()) std::abort();
     }},
};

int usage() {
  std::fprintf(stderr, "usage: qm412c-gateway-opcount --case NAME [--iterations N] | --list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Case* c = nullptr;
  int iterations = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      for (const Case& k : kCases) std::printf("%s\t%s\n", k.name, k.what);
      return 0;
    }
    if (arg == "--case" && i + 1 < argc) {
      const std::string name = argv[++i];
      for (const Case& k : kCases) {
        if (name == k.name) c = &k;
      }
    } else if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  // An unknown case name leaves `c` null, and text that is no number makes atoi return 0, so both
  // end in the usage message.
  if (c == nullptr || iterations <= 0) return usage();
  Rig rig;
  for (int i = 0; i < kWarmUp + iterations; ++i) {
    if (c->prepare != nullptr) c->prepare(rig);
    // The macro flips the collection state, so both calls need the same condition; a single one
    // would invert everything after it. With 10 iterations there are 13 passes, of which the last
    // 10 are collected.
    if (i >= kWarmUp) QM412C_TOGGLE_COLLECT();
    c->op(rig);
    if (i >= kWarmUp) QM412C_TOGGLE_COLLECT();
  }
  std::printf("case %s\niterations %d\n", c->name, iterations);
  return 0;
}
