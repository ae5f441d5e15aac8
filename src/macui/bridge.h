// The AppKit bridge: one-time loading of the framework and the main-thread queue.
#pragma once

#include <functional>

#include "base/error.h"

namespace orvel::macui {

// Loads AppKit and makes the controller once; the same result ever after.
base::Error load();

// Queues fn for the main thread; returns at once. Does nothing before the controller exists.
void onMain(std::function<void()> fn);

}  // namespace orvel::macui
