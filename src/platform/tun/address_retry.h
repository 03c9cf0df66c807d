#pragma once

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/process_runner.h"

namespace korvel::platform::tun {

// Waits between attempts; tests pass one that only records the durations.
using Pause = std::function<void(Duration)>;
Pause SleepingPause();

// The commands that read and set the adapter's address.
struct AddressCommands {
  std::string_view tool;  // named in the first log line
  Command show;           // its output lists the adapter's addresses
  Command set;            // sets the address
};

// A fresh adapter may not take an address yet, so this tries up to 20 times,
// 500 ms apart: success as soon as `show` lists the address, `set` succeeds, or
// `set` reports that the address exists.
Error ConfigureAddressWithRetry(ProcessRunner& runner, const AddressCommands& commands,
                                std::string_view address, const Pause& pause);

// Whether `output` holds `address` as a whole: "10.0.85.2" is not in "10.0.85.21".
bool ListsAddress(std::string_view output, std::string_view address);

}  // namespace korvel::platform::tun
