// Helpers for this folder's tests.
#pragma once

#include "base/testing/files.h"
#include "base/testing/temp_dir.h"

namespace orvel::appmodel::testing {

using TempDir = base::testing::TempDir;
using base::testing::modeOf;
using base::testing::readFile;
using base::testing::writeFile;

}  // namespace orvel::appmodel::testing
