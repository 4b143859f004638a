-- A signed webhook POST on a new connection each time. wrk's Lua has no HMAC, so the driver hands
-- over the body file and its Stripe-Signature value.
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")

local file = assert(io.open(os.getenv("BENCH_BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Stripe-Signature"] = assert(os.getenv("BENCH_SIGNATURE"))
wrk.headers["Connection"] = "close"
