-- Removes the first element of an N-element table N times.
local n = tonumber(arg[1])
local t = {}
for i = 1, n do t[i] = i end
local t0 = os.clock()
for _ = 1, n do table.remove(t, 1) end
print(os.clock() - t0)
