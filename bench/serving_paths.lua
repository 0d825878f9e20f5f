-- wrk script of bench/run-serving-bench: every request takes the next path of a list file (one path a
-- line, given after "--"), so the load walks every file of the list. Each thread starts at a different
-- place in the list, so the threads do not ask for the same file at the same moment.

local paths = {}
local at = 0
local threads = 0

function setup(thread)
   thread:set("thread_number", threads)
   threads = threads + 1
end

function init(args)
   local list = args[1]
   if list == nil then
      error("serving_paths.lua needs the list file after --")
   end
   for line in io.lines(list) do
      if #line > 0 then
         paths[#paths + 1] = line
      end
   end
   if #paths == 0 then
      error("no paths in " .. list)
   end
   at = (thread_number or 0) * math.floor(#paths / 2)
end

function request()
   at = at % #paths + 1
   return wrk.format("GET", paths[at])
end
