-- P2: Fibonacci numbers modulo 1000000007, stepped by a while loop. Prints the result, then
-- the seconds of the loop.
local n = tonumber(arg[1])
local t0 = os.clock()
local a, b, i = 0, 1, 0
while i < n do
  local t = (a + b) % 1000000007
  a = b
  b = t
  i = i + 1
end
local t = os.clock() - t0
print(a)
print(t)
