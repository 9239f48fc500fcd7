-- Sorts N random mixed-case strings of 6 to 15 letters without case (table.sort with a
-- comparison of the lower-cased strings).
local n = tonumber(arg[1])
math.randomseed(2)
local letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
local t = {}
for i = 1, n do
  local chars = {}
  for k = 1, math.random(6, 15) do
    local at = math.random(1, 52)
    chars[k] = letters:sub(at, at)
  end
  t[i] = table.concat(chars)
end
local lower = string.lower
local t0 = os.clock()
table.sort(t, function(a, b) return lower(a) < lower(b) end)
print(os.clock() - t0)
