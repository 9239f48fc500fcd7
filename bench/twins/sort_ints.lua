-- Sorts N random integers (table.sort).
local n = tonumber(arg[1])
math.randomseed(1)
local t = {}
for i = 1, n do t[i] = math.random(0, math.maxinteger) end
local t0 = os.clock()
table.sort(t)
print(os.clock() - t0)
