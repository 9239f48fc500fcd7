// The built-ins that report on the database's internals: the callable-verb cache's counters.
#pragma once

void register_extensions();
