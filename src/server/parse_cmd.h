// Command parsing: splitting a line into words. parse_into_words answers the object
// database's call and is declared with its other upward calls in database/hooks.h.
#pragma once

#include "database/hooks.h"
