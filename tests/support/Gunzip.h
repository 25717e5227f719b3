// The text of a gzip stream, or "inflateInit2 failed" / "inflate failed", for tests that
// check compressed replies.
#pragma once

#include <zlib.h>

#include <string>

namespace zmtest {

inline std::string Gunzip(const std::string& data)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return "inflateInit2 failed";
    std::string out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    int rc;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&stream);
    return rc == Z_STREAM_END ? out : "inflate failed";
}

}  // namespace zmtest
