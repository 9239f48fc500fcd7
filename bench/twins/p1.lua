-- P1: the sum of squares modulo 1000003 over a range loop. Prints the result, then the
-- seconds of the loop.
local n = tonumber(arg[1])
local t0 = os.clock()
local s = 0
for i = 1, n do
  s = (s + i * i) % 1000003
end
local t = os.clock() - t0
print(s)
print(t)
