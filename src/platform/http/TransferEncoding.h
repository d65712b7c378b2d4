#pragma once

#include <span>
#include <string_view>

namespace platform::http {

// The status that refuses a request's Transfer-Encoding framing, or 0 when it
// may be served. Only a lone "chunked" on HTTP/1.1 without Content-Length is
// served: any other list is a way to make this server and a proxy in front of
// it disagree on where the body ends (501 for a coding not known at all, 400
// for the rest). `values` are the Transfer-Encoding field values as sent.
int TransferEncodingRefusal(unsigned version, std::span<const std::string_view> values,
                            bool hasContentLength);

}  // namespace platform::http
