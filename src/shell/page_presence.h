#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace korvel::shell {

// Whether the page of an app window is still open. The page holds a check-in
// stream open for as long as it lives (an open connection is not slowed down by
// the timer throttling a browser applies to hidden or minimised windows), and
// opens a new one after a reload. When no stream has been open for `grace`, the
// window is taken to be closed. Until the page first checks in, the browser gets
// `first_contact` to start and load it.
class PagePresence {
 public:
  struct Timing {
    Duration first_contact;
    Duration grace;
  };
  enum class Outcome { kPageGone, kNeverCame, kQuit, kCancelled };

  explicit PagePresence(Timing timing);

  // A check-in stream opened (true for the page's first) or closed.
  bool Opened();
  void Closed();
  // The Quit control: ends the wait at once.
  void Quit();
  // Ends the wait for a reason of the program's own (a stop signal).
  void Cancel();

  // Blocks until one of the outcomes happens; the first one decided stays.
  Outcome Wait();

 private:
  // With mu_ held: the outcome reached by now, if any.
  bool decided(TimePoint now, Outcome& outcome) const;

  const Timing timing_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  bool ever_opened_ = false;
  TimePoint since_;  // start, or when the last stream closed
  bool quit_ = false;
  bool cancelled_ = false;
};

}  // namespace korvel::shell
