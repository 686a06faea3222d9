// The log endpoints (private routes): read a log file back whole, or empty it.
#pragma once

#include <string_view>

#include "router/context.h"

namespace controllers {

// GET logs/info and logs/error: 200 with the file's bytes from its start to
// its end at the moment of the request, streamed in chunks (never loaded
// whole). A file that cannot be opened gives 200 with an empty text body.
void GetLogInfo(router::Context& c);
void GetLogError(router::Context& c);

// DELETE logs/info and logs/error: truncates the file (creating it when
// missing) and answers 200 {"msg":"OK"}. The loggers append, so their next
// entry starts at the beginning of the emptied file. On failure: recorded
// error 500 "Falla al truncar el log informativo" / "... de errores".
void DeleteLogInfo(router::Context& c);
void DeleteLogError(router::Context& c);

// The content type a reader would sniff from the first bytes of a body:
// "text/plain; charset=utf-8" for text, "application/octet-stream" when
// control bytes other than blanks occur.
const char* SniffContentType(std::string_view head);

}  // namespace controllers
