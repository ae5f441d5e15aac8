/*
 * Builds the macOS collector behind the common NewCollector factory function.
 */
#include "measure/mac_collector.h"

namespace orvel::measure {

std::unique_ptr<Measurer> NewCollector() { return std::make_unique<MacCollector>(); }

}  // namespace orvel::measure
