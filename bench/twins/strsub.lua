-- Replaces the needle, found every 4096 characters of N, by "V" (gsub of a plain needle).
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local random_text = require("bench_text")
local per_call = require("timing")
local n = tonumber(arg[1])
local needle = "Vantorel"
local t, at = random_text(n), 4096
local parts = {}
local from = 1
while at + #needle <= n do
  parts[#parts + 1] = t:sub(from, at) .. needle
  from = at + #needle + 1
  at = at + 4096
end
parts[#parts + 1] = t:sub(from)
local s = table.concat(parts)
assert(#s == n)
print(per_call(function() local r = s:gsub("Vantorel", "V") return r end))
