// Login service, install and uninstall, the single-instance lock, opening web pages.
#pragma once

#include "service/env.h"
#include "service/launchd_mac.h"
#include "service/plist_mac.h"
#include "service/single_instance.h"
#include "service/systemd_linux.h"
