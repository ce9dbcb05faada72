// The NT driver development kit's view: everything of <wdm.h>.
#pragma once
#include <wdm.h>
