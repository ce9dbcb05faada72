// Test stand-in: see standin_user.h.
#pragma once
#include "standin_user.h"
