-- The scene service's scan script, as the hub runs it with
--   EVAL <script> 0 <db> <cursor> <pattern>
-- One SCAN step over the keys matching the pattern ("scene*", "room*"),
-- starting at the cursor. Each matching key holds one stored object as JSON
-- text (rooms under "room:<room_id>", scenes under "scene:<FakeId>").
-- Returns { next cursor, JSON array text of the objects found in this step }.
-- ARGV[1] is the database the hub asks for; the service keeps everything in 0.
local step = redis.call('SCAN', ARGV[2], 'MATCH', ARGV[3], 'COUNT', 100)
local found = {}
for _, key in ipairs(step[2]) do
  if redis.call('TYPE', key).ok == 'string' then
    found[#found + 1] = redis.call('GET', key)
  end
end
return { step[1], '[' .. table.concat(found, ',') .. ']' }
