-- A GET on a new connection each time: the program answers one request per connection, so nginx
-- gets the same treatment.
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")

wrk.method = "GET"
wrk.headers["Connection"] = "close"
