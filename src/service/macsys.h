// Login service, install and uninstall, the single-instance lock, opening web pages.
#pragma once

#include "service/env.h"
#include "service/lock.h"
#include "service/plist.h"
#include "service/service.h"
#include "service/systemd.h"
