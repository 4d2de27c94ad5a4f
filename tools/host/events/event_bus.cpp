/*
 * Hands each published event to the inline sinks on the caller's thread, then copies it into every
 * queue, whose own thread delivers it. A queue's mutex guards its deque, counters and closing
 * flag; the bus's mutex guards the inline list and keeps publishers in one order. attach changes
 * the queue list without a lock, so it must be done before publishing starts.
 */
#include "event_bus.h"

#include <utility>

// A capacity of 0 becomes 1, or push would pop from an empty deque.
OutputQueue::OutputQueue(std::string name, std::shared_ptr<EventSink> sink, std::size_t capacity)
    : name_(std::move(name)), sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity) {
  thread_ = std::thread([this] { run(); });
}

OutputQueue::~OutputQueue() {
  close();
}

void OutputQueue::push(const Event& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An event that comes after closing is discarded without being counted as dropped.
    if (closing_) return;
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(event);
  }
  cv_.notify_one();
}

void OutputQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

unsigned long long OutputQueue::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

unsigned long long OutputQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void OutputQueue::run() {
  for (;;) {
    Event event;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      // Waking with nothing queued means closing, so events queued before close are still
      // delivered.
      if (queue_.empty()) break;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside the lock: a slow sink does not hold the publishers.
    sink_->deliver(event);
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
  }
  sink_->finish();
}

EventBus::~EventBus() {
  close();
}

void EventBus::attach_inline(EventSink* sink) {
  std::lock_guard<std::mutex> lock(inline_mutex_);
  inline_.push_back(sink);
}

OutputQueue& EventBus::attach(std::string name, std::shared_ptr<EventSink> sink,
                              std::size_t capacity) {
  queues_.push_back(std::make_unique<OutputQueue>(std::move(name), std::move(sink), capacity));
  return *queues_.back();
}

void EventBus::publish(const Event& event) {
  // One event at a time, so that every output sees the same order and the in-line
  // outputs' lines never interleave.
  std::lock_guard<std::mutex> lock(inline_mutex_);
  for (EventSink* sink : inline_) sink->deliver(event);
  for (const auto& q : queues_) q->push(event);
}

void EventBus::close() {
  for (const auto& q : queues_) q->close();
  std::lock_guard<std::mutex> lock(inline_mutex_);
  for (EventSink* sink : inline_) sink->finish();
  // Emptied so that a second close, as from the destructor, does not finish the sinks again.
  inline_.clear();
}
