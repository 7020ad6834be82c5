-- For wrk: POST of one image as the "file" part of a multipart form. UPLOAD_FILE names the image;
-- the part's file name is its base name, whose extension the service decodes by.
--   UPLOAD_FILE=photo.jpg wrk -s bench/upload.lua http://127.0.0.1:3050/image
local path = os.getenv("UPLOAD_FILE")
local f = assert(io.open(path or "", "rb"), "UPLOAD_FILE must name a readable file")
local data = f:read("*all")
f:close()
local name = path:match("([^/]+)$")
local boundary = "benchboundary7d2c"
wrk.method = "POST"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
wrk.body = "--" .. boundary .. "\r\n" ..
  'Content-Disposition: form-data; name="file"; filename="' .. name .. '"\r\n' ..
  "Content-Type: application/octet-stream\r\n\r\n" .. data .. "\r\n--" .. boundary .. "--\r\n"
