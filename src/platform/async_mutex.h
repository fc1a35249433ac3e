#pragma once
// A FIFO asynchronous mutex: a task that waits for it yields instead of blocking its
// thread. Not re-entrant. The lock is handed to the next waiter by queuing its
// continuation on the waiter's own executor (see Resume), so an unlock never runs foreign
// code inline.

#include "platform/runtime.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvik {

// Resumes a suspended task by queuing its continuation on the task's own executor, so
// whoever calls it never runs the task's code inline. It is queued as a continuation
// (asio's defer): called on a worker of that executor, the task runs on the same worker
// once the caller's handler returns, instead of waking another thread for it. Handing the
// database lock from one file to the next that way keeps the lock on a running thread;
// woken threads cost more than the statements they ran.
using Resume = std::function<void()>;

// Suspends the awaiting task and hands `park` the task's Resume: `park` calls it at once
// or keeps it for whoever lets the task go on.
template <class Park>
Task<void> suspend_with(Park park) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&park](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        park(Resume([ex, h] { asio::defer(ex, [h] { (*h)(); }); }));
      },
      asio::use_awaitable);
}

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    // Free: taken at once, without a round trip through the executor's queue (which
    // would wake another thread for every statement).
    if (auto g = try_lock()) co_return std::move(*g);
    co_await suspend_with([this](Resume resume) {
      std::unique_lock l(m_);
      if (!locked_) {
        locked_ = true;
        l.unlock();
        resume();
        return;
      }
      waiters_.push_back(std::move(resume));
    });
    co_return Guard(this);
  }

  size_t waiting() {
    std::lock_guard l(m_);
    return waiters_.size();
  }

  std::optional<Guard> try_lock() {
    std::lock_guard l(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::unique_lock l(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Resume next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    next();  // stays locked: ownership moves to `next`
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<Resume> waiters_;
};

// One AsyncMutex for each key (a file's path, say), made when a first task asks for the
// key and gone once no task holds it or waits for it. A guard that goes, however its
// holder ends, lets the key's next waiter in.
template <class Key>
class AsyncKeyedMutex {
  struct Slot {
    AsyncMutex mutex;
    size_t users = 0;  // the holder and its waiters
  };
  struct Slots {
    std::mutex m;
    std::map<Key, std::shared_ptr<Slot>> by_key;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        slots_ = std::move(o.slots_);
        key_ = std::move(o.key_);
        slot_ = std::move(o.slot_);
        held_ = std::move(o.held_);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns() const { return held_.owns(); }
    void release() {
      if (!slots_) return;
      held_.release();
      std::lock_guard l(slots_->m);
      if (--slot_->users == 0) slots_->by_key.erase(key_);
      slots_.reset();
      slot_.reset();
    }

   private:
    friend class AsyncKeyedMutex;
    std::shared_ptr<Slots> slots_;  // the guard outlives the mutex safely
    Key key_{};
    std::shared_ptr<Slot> slot_;
    AsyncMutex::Guard held_;
  };

  Task<Guard> lock(Key key) {
    // Counted as a user before it waits, so the slot stays while it does.
    Guard g = enter(std::move(key));
    auto held = co_await g.slot_->mutex.lock();
    g.held_ = std::move(held);
    co_return std::move(g);
  }

  // No key is held or waited for.
  bool idle() const {
    std::lock_guard l(slots_->m);
    return slots_->by_key.empty();
  }

  std::optional<Guard> try_lock(Key key) {
    Guard g = enter(std::move(key));
    auto held = g.slot_->mutex.try_lock();
    if (!held) return std::nullopt;
    g.held_ = std::move(*held);
    return g;
  }

 private:
  Guard enter(Key key) {
    Guard g;
    std::lock_guard l(slots_->m);
    auto& slot = slots_->by_key[key];
    if (!slot) slot = std::make_shared<Slot>();
    ++slot->users;
    g.slots_ = slots_;
    g.key_ = std::move(key);
    g.slot_ = slot;
    return g;
  }

  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
};

// A value that is only touched while its asynchronous mutex is held.
template <class T>
class AsyncLocked {
 public:
  template <class... A>
  explicit AsyncLocked(A&&... args) : value_(std::forward<A>(args)...) {}

  class Access {
   public:
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  Task<Access> lock() {
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace quorvik
