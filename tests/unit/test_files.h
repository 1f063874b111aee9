#pragma once
// Kept for the tests that still include it: the helpers live in tests/support/.

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
