#pragma once
// The bridge's log lines and messages are formatted with quillet::Format (common/format.h).

#include "common/format.h"
