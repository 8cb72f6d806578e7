// Reading a list of tasks as its text arrives, so that a board of any size is never held whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "records/task.h"

namespace ludra::cli {

// Decodes the plain form in which the coordinator writes a task list (one array of task objects
// with the record's own keys, or null) piece by piece, handing each task on as soon as its text is
// complete. It reads nothing it is not sure of: any other form (a key in another case, an unknown
// key, a fraction, invalid UTF-8, a syntax error) makes it stop and say so, and the caller reads
// the whole text with the ordinary reader instead, which gives the same tasks or its own error.
class TaskListDecoder {
 public:
  using OnTask = std::function<void(records::Task&&)>;

  explicit TaskListDecoder(OnTask on_task) : on_task_(std::move(on_task)) {}

  // The next piece of the text; does nothing once refused.
  void Feed(std::string_view piece);
  // Whether the text so far is one whole list, followed by nothing but white space: every task in
  // it has been handed on.
  bool Whole() const { return !refused_ && state_ == State::after; }
  bool Refused() const { return refused_; }

 private:
  enum class State { start, first, next, element, after };
  // What a step made of the bytes it looked at.
  enum class Step { done, more, refuse };

  Step Advance(std::string_view s, size_t& i);

  OnTask on_task_;
  std::string pending_;  // the bytes of an unfinished step
  State state_ = State::start;
  bool refused_ = false;
};

}  // namespace ludra::cli
