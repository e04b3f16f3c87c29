#pragma once

// libvell's benchmarks take the shared reference programs through their own helpers.

#include "test_support/reference_programs.h"
