// Umbrella header of the QvaCore runtime.
#pragma once

#include "qvacore/CmdLine.h"
#include "qvacore/CrashHandler.h"
#include "qvacore/DynamicLibrary.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/Process.h"
#include "qvacore/Regex.h"
#include "qvacore/Runnable.h"
#include "qvacore/Settings.h"
#include "qvacore/Setup.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"
