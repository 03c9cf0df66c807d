/*
 * One mutex guards a count of open streams, two end flags and a start time, from which decided()
 * derives the outcome. Wait() asks it again after each wake-up or deadline.
 */
#include "shell/page_presence.h"

#include <utility>

namespace korvel::shell {

PagePresence::PagePresence(Timing timing) : timing_(timing), since_(Clock::now()) {}

bool PagePresence::Opened() {
  std::lock_guard lock(mu_);
  // No notify needed: a waiter wakes at its old deadline, sees the open stream and waits on.
  ++open_;
  return !std::exchange(ever_opened_, true);
}

void PagePresence::Closed() {
  std::lock_guard lock(mu_);
  // An overlapping reload counts 1, 2, 1, so the grace period starts only at the last close.
  if (--open_ == 0) {
    since_ = Clock::now();
    cv_.notify_all();
  }
}

void PagePresence::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void PagePresence::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

bool PagePresence::decided(TimePoint now, Outcome& outcome) const {
  // Quit wins over cancel, and both win over an open stream.
  if (quit_) {
    outcome = Outcome::kQuit;
  } else if (cancelled_) {
    outcome = Outcome::kCancelled;
  } else if (open_ > 0) {
    return false;
  } else if (!ever_opened_) {
    if (now - since_ < timing_.first_contact) return false;
    outcome = Outcome::kNeverCame;
  } else {
    if (now - since_ < timing_.grace) return false;
    outcome = Outcome::kPageGone;
  }
  return true;
}

PagePresence::Outcome PagePresence::Wait() {
  std::unique_lock lock(mu_);
  Outcome outcome;
  while (!decided(Clock::now(), outcome)) {
    if (open_ > 0) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, since_ + (ever_opened_ ? timing_.grace : timing_.first_contact));
    }
  }
  return outcome;
}

}  // namespace korvel::shell
