-- P6: N words (i % 1000 as text) counted in a map, then the counts summed. Prints the sum once
-- the 1000 keys are checked, then the seconds of the work.
local n = tonumber(arg[1])
local t0 = os.clock()
local m, keys = {}, 0
for i = 1, n do
  local k = tostring(i % 1000)
  if m[k] ~= nil then
    m[k] = m[k] + 1
  else
    m[k] = 1
    keys = keys + 1
  end
end
assert(keys == 1000)
local s = 0
for _, v in pairs(m) do
  s = s + v
end
local t = os.clock() - t0
print(s)
print(t)
