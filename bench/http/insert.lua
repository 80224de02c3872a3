-- POST /insert with ROWS rows per request, fresh ids per thread and request.
local rows_per_request = tonumber(os.getenv("ROWS") or "100")
local table_name = os.getenv("TABLE") or "hj"
local threads = 0

function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

local next_id = nil

function request()
  if next_id == nil then next_id = (tid + 1) * 1000000000000 end
  local parts = {}
  for i = 1, rows_per_request do
    parts[i] = string.format('{"id":%d,"v":%d,"name":"row"}', next_id, next_id % 1000)
    next_id = next_id + 1
  end
  local body = '{"table":"' .. table_name .. '","rows":[' .. table.concat(parts, ",") .. ']}'
  return wrk.format("POST", "/insert", {["Content-Type"] = "application/json"}, body)
end
