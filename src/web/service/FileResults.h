#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/Response.h"

namespace web::service {

// An attachment disposition for `fileName` (RFC 6266): a quoted ASCII
// fallback with quotes, backslashes and control characters replaced, plus the
// exact name percent-encoded as UTF-8 in "filename*".
std::string AttachmentDisposition(std::string_view fileName);

// 200 with the bytes, their content type, length and attachment name.
platform::http::Response FileResult(std::string bytes, std::string_view contentType,
                                    std::string_view downloadName);
// The same for an open file, sent from disk in bounded chunks.
platform::http::Response FileResult(std::shared_ptr<const platform::http::FileBody> file,
                                    std::string_view contentType, std::string_view downloadName);

}  // namespace web::service
