-- P3b: a string of N digits built by adding one at a time. Prints its length, then the
-- seconds of the loop.
local n = tonumber(arg[1])
local t0 = os.clock()
local s = ""
for i = 1, n do
  s = s .. tostring(i % 10)
end
local t = os.clock() - t0
print(#s)
print(t)
