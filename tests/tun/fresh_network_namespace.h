#pragma once

#include <string>

#include "base/error.h"

namespace korvel::testing {

// Moves this whole process into a network namespace of its own, made with
// `ip netns add`, so that adapters and routes made by the tests never touch the
// machine's own network. Call it first thing in main, while the process has one
// thread: threads started later inherit the namespace, earlier ones would not.
//
// The namespace's name is deleted again as soon as we are inside; the namespace
// itself then lives exactly as long as this process, however the process ends.
// Inside, loopback is up and IPv6 is off, so no router solicitations or other
// unasked-for packets reach a fresh adapter.
Error EnterFreshNetworkNamespace(const std::string& name);

}  // namespace korvel::testing
