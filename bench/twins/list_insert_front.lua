-- Inserts N integers at the front of a new table.
local n = tonumber(arg[1])
local t0 = os.clock()
local t = {}
for i = 1, n do table.insert(t, 1, i) end
print(os.clock() - t0)
