-- Binds a new value to every key of an N-entry table.
local n = tonumber(arg[1])
local t = {}
for i = 0, n - 1 do t[i * 7919 % n] = i end
local t0 = os.clock()
for i = 0, n - 1 do t[i * 7919 % n] = -i end
print(os.clock() - t0)
