// One agent per user: an exclusive advisory lock on "agent.lock" in the state folder.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "service/env.h"

namespace orvel::service {

// Takes the lock without waiting. true: held by this process until ReleaseLock or its end;
// false without error: another open file holds it (another process, or this one again); an
// error: the lock file could not be opened or locked. The folder must exist.
base::Result<bool> SingleInstance(const std::string& dir);
// Tries every 250 ms until the lock is taken, an error comes, or `wait` has passed; wait 0 tries
// once. now/sleep are for tests.
base::Result<bool> SingleInstanceWait(const std::string& dir, base::Duration wait,
                                      base::NowFunc now = {}, SleepFn sleep = {});
// The same, ending early with ctx's error when ctx ends (the default sleep is cut short by it).
base::Result<bool> SingleInstanceWait(const base::Context& ctx, const std::string& dir,
                                      base::Duration wait, base::NowFunc now = {},
                                      SleepFn sleep = {});
// Lets go of every lock this process holds. Call from the thread that took them.
void ReleaseLock();

}  // namespace orvel::service
