#pragma once
// Reaches up into the area above it, which the layers forbid.

#include "high/high.h"
