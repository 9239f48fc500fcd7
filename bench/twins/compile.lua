-- Compiles a chunk of N lines of the statement shape of bench/compile_bench.cpp.
local n = tonumber(arg[1])
local line = 'if a > 1 then x = {a + 1, "s", o.p, tostring(b)} end\n'
local source = string.rep(line, n)
local t0 = os.clock()
local f = assert(load(source))
print(os.clock() - t0)
