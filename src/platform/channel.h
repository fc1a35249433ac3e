#pragma once
// A bounded multi-producer, single-consumer channel. Producers are foreign threads
// (file-system watchers) that block while the channel is full; the consumer is a task
// that awaits items. The channel closes when the last Sender goes: the receiver first
// drains what is buffered, then sees the end. When the receiver goes, sends fail.

#include "platform/runtime.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quorvik {

template <class T>
class BoundedChannel {
  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    std::mutex m;
    std::condition_variable_any not_full;
    std::deque<T> items;
    size_t capacity;
    size_t senders = 0;
    bool receiver_alive = true;
    std::optional<std::pair<asio::any_io_executor, std::function<void()>>> waiting;

    void wake_receiver(std::unique_lock<std::mutex>& l) {
      if (!waiting) return;
      auto w = std::move(*waiting);
      waiting.reset();
      l.unlock();
      asio::post(w.first, std::move(w.second));
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { detach(); }

    // Blocks while full. Returns false when the receiver is gone or `stop` is requested
    // before there was room, so a watcher being stopped never hangs on a full channel.
    bool send(T item, std::stop_token stop = {}) {
      if (!s_) return false;
      std::unique_lock l(s_->m);
      bool room = s_->not_full.wait(l, stop, [&] {
        return !s_->receiver_alive || s_->items.size() < s_->capacity;
      });
      if (!room || !s_->receiver_alive) return false;
      s_->items.push_back(std::move(item));
      s_->wake_receiver(l);
      return true;
    }

    bool try_send(T item) {
      if (!s_) return false;
      std::unique_lock l(s_->m);
      if (!s_->receiver_alive || s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(item));
      s_->wake_receiver(l);
      return true;
    }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      ++s_->senders;
    }
    void detach() {
      if (!s_) return;
      // Declared before the lock, so the last owner frees the state after unlocking it.
      std::shared_ptr<State> s = std::move(s_);
      std::unique_lock l(s->m);
      if (--s->senders == 0) s->wake_receiver(l);
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->receiver_alive = false;
      s_->items.clear();
      s_->not_full.notify_all();
    }

    // The next item, or nullopt once every sender is gone and the buffer is empty.
    Task<std::optional<T>> receive() {
      for (;;) {
        {
          std::unique_lock l(s_->m);
          if (auto v = pop(l)) co_return v;
          if (s_->senders == 0) co_return std::nullopt;
        }
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
              auto ex = asio::get_associated_executor(handler);
              auto h = std::make_shared<decltype(handler)>(std::move(handler));
              std::function<void()> resume = [h] { (*h)(); };
              std::unique_lock l(s_->m);
              if (!s_->items.empty() || s_->senders == 0) {
                l.unlock();
                asio::post(ex, std::move(resume));
                return;
              }
              s_->waiting.emplace(ex, std::move(resume));
            },
            asio::use_awaitable);
      }
    }

    std::optional<T> try_receive() {
      std::unique_lock l(s_->m);
      return pop(l);
    }

   private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      s_->not_full.notify_one();
      return v;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> create(size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace quorvik
