-- P5: verb calls, as method calls: fib(25) by the doubly recursive method of a table, N times
-- over. Prints the sum, then the seconds of the loop.
local thing = {}
function thing:fib(n)
  if n < 2 then return n end
  return self:fib(n - 1) + self:fib(n - 2)
end

local n = tonumber(arg[1])
local t0 = os.clock()
local s = 0
for i = 1, n do
  s = s + thing:fib(25)
end
local t = os.clock() - t0
print(s)
print(t)
