-- Finds the last needle in N characters of text that hold one at the start: Lua has no
-- backward search, so plain forward searches run until none is left.
package.path = (arg[0]:match("(.*/)") or "./") .. "?.lua;" .. package.path
local random_text = require("bench_text")
local per_call = require("timing")
local n = tonumber(arg[1])
local needle = "Vantorel"
local s = needle .. random_text(n - #needle)
local function last()
  local found, from = nil, 1
  while true do
    local at = s:find(needle, from, true)
    if not at then return found end
    found, from = at, at + 1
  end
end
print(per_call(function() assert(last() == 1) end))
