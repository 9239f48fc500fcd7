-- P4: a list of 1..N built by appending, each element doubled in place, then summed. Prints
-- the sum, then the seconds of the work.
local n = tonumber(arg[1])
local t0 = os.clock()
local l = {}
for i = 1, n do
  l[#l + 1] = i
end
for i = 1, n do
  l[i] = l[i] * 2
end
local s = 0
for _, x in ipairs(l) do
  s = s + x
end
local t = os.clock() - t0
print(s)
print(t)
