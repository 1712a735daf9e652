#pragma once
// Error reporting of the tag model, the KUID code and the value converters.
//
// Everything in these files that reports an error goes through TagLogError,
// so that the content library's error helper (the "Morvex" log client) can
// take over in one place. Until then the text goes to the standard error
// stream, one line per call.

void TagLogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
