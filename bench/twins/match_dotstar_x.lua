-- Looks for ".-x" (Lua's lazy form of .*x) in N characters of text without an x.
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local random_text = require("bench_text")
local per_call = require("timing")
local n = tonumber(arg[1])
local s = random_text(n)
print(per_call(function() assert(s:find(".-x") == nil) end))
