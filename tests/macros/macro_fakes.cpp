// The fakes are header-only; this unit gives the library its one object.
#include "macro_fakes.h"
