-- Test-mode data generator: writes out what the agent handed it, then idles until the agent stops
-- it. "dataGen.out" in the working directory lists the environment ("name=value", sorted; the
-- database key only by its length, never in clear); "dataGen.config.xml" holds the configuration
-- the agent had when it started the generator.
local M = {}

local function write(path, text)
  local tmp = path .. ".tmp"
  local out = assert(io.open(tmp, "w"))
  out:write(text)
  out:close()
  assert(os.rename(tmp, path))
end

function M.main()
  local work = env["app.path.work"] or "."
  local names = {}
  for name in pairs(env) do
    if name ~= "app.config" then names[#names + 1] = name end
  end
  table.sort(names)
  local lines = {}
  for _, name in ipairs(names) do
    local value = env[name]
    if name == "qva.db.key" then value = #value .. " characters" end
    lines[#lines + 1] = name .. "=" .. value .. "\n"
  end
  if env["app.config"] then write(work .. "/dataGen.config.xml", env["app.config"]) end
  write(work .. "/dataGen.out", table.concat(lines))
  while not qva.wait(1000) do end
end

return M
