-- The literal text of N floats of every magnitude: "%.15g", with ".0" added to whole numbers.
local n = tonumber(arg[1])
math.randomseed(3)
local numbers = {}
for i = 1, n do
  local d
  if i % 3 == 0 then d = math.random(0, 99999) + 0.0
  elseif i % 3 == 1 then d = math.random(0, 999) / 8.0
  else d = (1.0 + 9.0 * math.random()) * 10.0 ^ (math.random(0, 60) - 30) end
  if math.random(0, 1) == 1 then d = -d end
  numbers[i] = d
end
local format, find = string.format, string.find
local t0 = os.clock()
local parts = {}
for i = 1, n do
  local s = format("%.15g", numbers[i])
  if not find(s, "[.e]") then s = s .. ".0" end
  parts[i] = s
end
local text = "{" .. table.concat(parts, ", ") .. "}"
print(os.clock() - t0)
