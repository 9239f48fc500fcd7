-- Appends N integers to a new table.
local n = tonumber(arg[1])
local t0 = os.clock()
local t = {}
for i = 1, n do t[#t + 1] = i end
print(os.clock() - t0)
