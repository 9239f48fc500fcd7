// The process environment as Vesk sees it: getenv().
#pragma once

// getenv().
void register_system();
