#pragma once

#include "support/TestFiles.h"

using TempFolder = test_support::TempFolder;
