// Temporary folders and files for the games tests.
#pragma once

#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <ostream>

#include "games/games.h"

namespace orvel::games {

// Failure messages show games as their fields.
inline void PrintTo(const Game& g, std::ostream* os) {
  *os << "{" << g.Key << ", " << g.Name << ", " << g.Source << ", " << g.AppID << "}";
}

}  // namespace orvel::games

namespace orvel::games::testing {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string rather
// than a failure.
inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ORVEL_SOURCE_DIR) + "/src/games/testdata/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using TempDir = base::testing::TempDir;

// The name and folder are inserted without escaping, so quotes or backslashes must already be
// escaped by the caller.
inline std::string ManifestText(long long appid, const std::string& name, const std::string& dir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(appid) + "\"\n\t\"name\"\t\t\"" +
         name + "\"\n\t\"installdir\"\t\t\"" + dir + "\"\n}\n";
}

}  // namespace orvel::games::testing
