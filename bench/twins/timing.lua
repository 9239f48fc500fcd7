-- Seconds per call of f, over as many calls as take a tenth of a second at least.
return function(f)
  local runs = 1
  while true do
    local t0 = os.clock()
    for _ = 1, runs do f() end
    local t = os.clock() - t0
    if t >= 0.1 then return t / runs end
    runs = runs * 2
  end
end
