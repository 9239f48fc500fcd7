// HTTP and HTTPS fetches and URL percent-coding on libcurl: curl() as a background job, and
// url_encode() and url_decode() on the main thread through one shared handle.
// register_curl is declared with the other extension registrations.
#pragma once

#include "interpreter/extension_hooks.h"
#include "runtime/structures.h"

// The work of curl(), safe on a worker: job {url STR, include headers INT 1 or 0, the
// largest result in bytes INT, an empty STR}, prepared by the built-in on the main thread.
// The result is the body in binary-string form (the job's empty string when there is none),
// or an error map: E_INVARG with libcurl's text when the transfer fails, E_QUOTA when the
// body's binary form would pass the byte limit.
void curl_job(Var job, Var *result);

// At shutdown: releases the shared handle and runs libcurl's global clean-up. Harmless when
// nothing was set up; a later register_curl sets libcurl up again.
void curl_shutdown();
