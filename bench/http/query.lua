-- POST /query with the SQL text SELECT 1 on every request, in the JSON form the endpoint takes
-- from any client (a text/plain body is refused as a page could send it).
wrk.method = "POST"
wrk.body = '{"sql":"SELECT 1"}'
wrk.headers["Content-Type"] = "application/json"
