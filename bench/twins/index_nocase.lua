-- Finds the needle at the end of N characters of text ignoring case: both lowered first.
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local random_text = require("bench_text")
local per_call = require("timing")
local n = tonumber(arg[1])
local needle = "Vantorel"
local s = random_text(n - #needle) .. needle
print(per_call(function() assert(s:lower():find(needle:lower(), 1, true) == n - #needle + 1) end))
