#pragma once
// Fans each event out to the outputs. An output attached with a queue gets a bounded
// queue and a thread of its own: when the queue is full the oldest event is dropped and
// counted, so a stalled output (a broker gone away) never holds a line. The report on
// standard output is attached in line: its lines keep their place among the plug-in's.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event.h"

class OutputQueue {
 public:
  OutputQueue(std::string name, std::shared_ptr<EventSink> sink, std::size_t capacity);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void push(const Event& event);
  // Delivers what is queued, then ends the thread (the sink's finish runs last).
  void close();

  const std::string& name() const { return name_; }
  unsigned long long delivered() const;
  unsigned long long dropped() const;

 private:
  void run();

  const std::string name_;
  const std::shared_ptr<EventSink> sink_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closing_ = false;
  unsigned long long delivered_ = 0;
  unsigned long long dropped_ = 0;
  std::thread thread_;
};

class EventBus {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  EventBus() = default;
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Before the first publish.
  void attach_inline(EventSink* sink);
  OutputQueue& attach(std::string name, std::shared_ptr<EventSink> sink,
                      std::size_t capacity = kDefaultCapacity);

  // Any thread. Inline outputs see the event before this returns.
  void publish(const Event& event);
  // Drains and ends every queued output; publishing after it is not allowed.
  void close();

  const std::vector<std::unique_ptr<OutputQueue>>& outputs() const { return queues_; }

 private:
  std::mutex inline_mutex_;
  std::vector<EventSink*> inline_;
  std::vector<std::unique_ptr<OutputQueue>> queues_;
};
