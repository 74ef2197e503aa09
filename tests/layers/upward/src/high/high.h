#pragma once
// May include the area below it.
#include "low/low.h"
