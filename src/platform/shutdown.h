#pragma once
// The orderly stop: the flag every loop and pass looks at between files, and the count of
// files in progress that the stop waits for.

#include "platform/http_client.h"

#include <atomic>
#include <utility>

namespace quorvik {

// Lets an orderly stop wait for the file in progress and tells the loops to end.
class Shutdown {
 public:
  bool stopping() const { return stopping_.load(); }
  // From any thread, the moment a stop is asked for: the loops end at their next look,
  // and the transfers in flight, which are asked whether to stop, are woken to ask now.
  void begin() {
    stopping_.store(true);
    wake_http_transfers();
  }

  // Held while one file is processed; the stop waits for none to be held.
  class Work {
   public:
    explicit Work(Shutdown* s) : s_(s) { s_->busy_.fetch_add(1); }
    Work(Work&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Work(const Work&) = delete;
    ~Work() {
      if (s_) s_->busy_.fetch_sub(1);
    }

   private:
    Shutdown* s_;
  };
  Work work() { return Work(this); }
  bool idle() const { return busy_.load() == 0; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0};
};

}  // namespace quorvik
