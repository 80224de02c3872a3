-- POST /query with the SQL text SELECT 1 on every request.
wrk.method = "POST"
wrk.body = "SELECT 1"
wrk.headers["Content-Type"] = "text/plain"
