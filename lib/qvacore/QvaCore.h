// Umbrella header of the QvaCore runtime.
#pragma once

#include "qvacore/CmdLine.h"
#include "qvacore/Log.h"
#include "qvacore/Runnable.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"
