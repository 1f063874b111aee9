#include "platform/event.h"
