// Part of the update engine; see update.h.
#include "update/update.h"
