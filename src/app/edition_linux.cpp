// The Linux program: its texts and its systemd user service.
#include "app/terminal.h"
#include "app/texts.h"

namespace orvel::app {

const Texts& EditionTexts() { return kLinuxTexts; }
const ServiceSteps& EditionService() { return kLinuxService; }

}  // namespace orvel::app
