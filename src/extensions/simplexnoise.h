// Simplex noise in one to four dimensions: simplex_noise() and the noise functions behind it,
// pure computation on doubles over fixed tables. register_simplexnoise is declared with the
// other extension registrations.
#pragma once

#include "interpreter/extension_hooks.h"

// The noise at a point, roughly within -1 .. 1; the same for the same point on every build
// (this file is compiled without floating-point contraction). Finite for every finite point
// in 1-D; in more dimensions coordinates near the largest doubles can overflow to NaN.
double snoise1(double x);
double snoise2(double x, double y);
double snoise3(double x, double y, double z);
double snoise4(double x, double y, double z, double w);
