-- Inserts N integer keys into a new table.
local n = tonumber(arg[1])
local t0 = os.clock()
local t = {}
for i = 1, n do t[i * 7919 % n] = i end
print(os.clock() - t0)
