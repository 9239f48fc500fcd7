-- The pseudo-random text of bench/bench_text.h: letters of both cases and spaces, no x.
local alphabet = "abcdefghijklmnopqrstuvwyzABCDEFGHIJKLMNOPQRSTUVWYZ "
local function random_text(n)
  local parts, x = {}, 12345
  for i = 1, n do
    x = (x * 1103515245 + 12345) & 0x7fffffff
    local k = (x >> 16) % #alphabet + 1
    parts[i] = alphabet:sub(k, k)
  end
  return table.concat(parts)
end
return random_text
