/*
 * Builds failed link results and turns results into text. A result carries its status and detail
 * separately, and they are joined only when `text` is called.
 */
#include "link_status.h"

#include <cstring>
#include <utility>

namespace {

struct StatusName {
  LinkStatus status;
  const char* text;
};

// Searched by value, so the order of rows is free; a status without a row reads as "unknown".
constexpr StatusName kStatusNames[] = {
    {LinkStatus::ok, "ok"},
    {LinkStatus::timed_out, "time-out"},
    {LinkStatus::stopped, "stopped"},
    {LinkStatus::not_open, "line not open"},
    {LinkStatus::hung_up, "hang-up"},
    {LinkStatus::vanished, "device vanished"},
    {LinkStatus::io_error, "I/O error"},
    {LinkStatus::busy, "in use"},
    {LinkStatus::refused, "refused"},
};

}  // namespace

const char* link_status_text(LinkStatus status) {
  for (const StatusName& n : kStatusNames) {
    if (n.status == status) return n.text;
  }
  return "unknown";
}

std::string LinkResult::text() const {
  std::string t = link_status_text(status);
  if (!detail.empty()) t += ": " + detail;
  return t;
}

LinkResult LinkResult::failure(LinkStatus status, std::string detail, int os_error) {
  LinkResult r;
  r.status = status;
  r.os_error = os_error;
  r.detail = std::move(detail);
  return r;
}

std::string os_error_text(int os_error) {
  std::string t = std::strerror(os_error);
  // glibc returns null for a number it has no name for, and the message then stands alone.
  const char* name = strerrorname_np(os_error);
  if (name != nullptr) t += std::string(" (") + name + ")";
  return t;
}
