// A value read from the store, kept while no write has moved the generation it was read in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace ludra::store {

template <class T>
class GenerationMemo {
 public:
  // The value read in `generation`, or null when none is kept for it.
  std::shared_ptr<const T> Get(uint64_t generation) {
    std::lock_guard lock(mu_);
    return value_ && generation_ == generation ? value_ : nullptr;
  }
  // Keeps a value read in `generation`, unless one of a later generation is kept already.
  void Put(uint64_t generation, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    if (!value_ || generation >= generation_) {
      value_ = std::move(value);
      generation_ = generation;
    }
  }

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;         // guarded by mu_
  std::shared_ptr<const T> value_;  // guarded by mu_; null until read
};

}  // namespace ludra::store
