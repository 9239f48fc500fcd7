-- P3a: a string of N digits built as a list of parts, then joined. Prints its length, then
-- the seconds of the work.
local n = tonumber(arg[1])
local t0 = os.clock()
local parts = {}
for i = 1, n do
  parts[#parts + 1] = tostring(i % 10)
end
local r = #table.concat(parts)
local t = os.clock() - t0
print(r)
print(t)
