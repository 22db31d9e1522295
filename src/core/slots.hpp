// A few slots for requests whose bodies are read whole and decoded at once (checks, transfer
// announcements): a handful of large ones at a time keep the memory bounded; the rest wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace core {

class BodySlots {
 public:
  // Bodies up to this size need no slot.
  static constexpr uint64_t kSmall = 1u << 20;

  explicit BodySlots(int slots, std::chrono::milliseconds wait = std::chrono::seconds(30)) : free_(slots), wait_(wait) {}

  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(BodySlots* owner) : owner_(owner) {}
    Ticket(Ticket&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = o.owner_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Ticket() { reset(); }
    void reset() {
      if (owner_) owner_->release();
      owner_ = nullptr;
    }

   private:
    BodySlots* owner_ = nullptr;
  };

  // A slot for a body of this declared length (unknown counts as large); nullopt when none came
  // free in time.
  std::optional<Ticket> acquire(std::optional<uint64_t> length) {
    if (length && *length <= kSmall) return Ticket();
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait_, [&] { return free_ > 0; })) return std::nullopt;
    --free_;
    return Ticket(this);
  }

 private:
  void release() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  std::chrono::milliseconds wait_;
};

}  // namespace core
