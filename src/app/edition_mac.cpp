// The Mac program: its texts and its launchd login service.
#include "app/terminal.h"
#include "app/texts.h"

namespace orvel::app {

const Texts& EditionTexts() { return kMacTexts; }
const ServiceSteps& EditionService() { return kMacService; }

}  // namespace orvel::app
