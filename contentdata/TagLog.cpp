#include "contentdata/TagLog.h"

#include "vokbase/Format.h"

#include <cstdarg>
#include <cstdio>

// This is the seam that the content library's error helper replaces: it
// will write the text as an error line of the program's log. For now the
// text goes to stderr, followed by a line end.
void TagLogError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Vok::FormatBuffer text(format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", text.Text());
    std::fflush(stderr);
}
