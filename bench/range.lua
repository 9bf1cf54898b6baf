-- wrk script: every request asks for a random 64 KiB range of one file, "Range: bytes=S-E"
-- with S a multiple of 4096 and the whole range inside the file.
-- The file's length comes from the environment variable RANGE_FILE_SIZE (default 1 GiB).
local file_size = tonumber(os.getenv("RANGE_FILE_SIZE") or "1073741824")
local span = 65536
local block = 4096
local starts = math.floor((file_size - span) / block) + 1

local thread_count = 0
function setup(thread)
  thread_count = thread_count + 1
  thread:set("thread_number", thread_count)
end

function init(args)
  -- Each thread draws its own sequence.
  math.randomseed(os.time() * 100 + (thread_number or 0))
end

function request()
  local first = (math.random(starts) - 1) * block
  return wrk.format(nil, nil, { ["Range"] = string.format("bytes=%d-%d", first, first + span - 1) })
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d bytes=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.bytes, summary.duration,
    e.connect, e.read, e.write, e.status, e.timeout))
end
