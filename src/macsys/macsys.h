// Login service, install and uninstall, the single-instance lock, opening web pages.
#pragma once

#include "macsys/env.h"
#include "macsys/lock.h"
#include "macsys/plist.h"
#include "macsys/service.h"
#include "macsys/systemd.h"
