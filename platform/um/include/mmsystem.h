// Multimedia system services: the parts this machine has.
#pragma once

#include <timeapi.h>
