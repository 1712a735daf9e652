// Adds arbitrary messages to a results log: the first line of the input is
// the message text (an interface text key when it starts with "$"), every
// further line "name=value" a parameter. Adding resolves the key and fills
// the "$(NAME)" placeholders (a value may itself hold placeholders, of its
// own name or of later parameters); printing the log shows every message.
// Never a crash, a hang or a read outside a text; a text without "$" stays
// as it was.
#include "kelvaro/support/ResultsLog.h"

#include "contentdata/ACSChunkRef.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = char(data[i]);
        if (c == '\n')
            lines.emplace_back();
        else if (c != '\0')
            lines.back() += c;
    }
    const std::string text = lines[0];
    ACSChunkRef parameters;
    for (size_t i = 1; i < lines.size() && i <= 16; ++i) {
        const size_t eq = lines[i].find('=');
        if (eq == std::string::npos) continue;
        const std::string name = lines[i].substr(0, eq), value = lines[i].substr(eq + 1);
        if (name.empty()) continue;
        parameters.SetString(Vok::PString(name.c_str()), value.c_str());
    }

    ResultsLog log;
    log.AddMessage(1 + int32_t(size % 4), MorvexPropertyRef(), Vok::PString(text.c_str()), &parameters);
    log.AddMessage(3, MorvexPropertyRef(), Vok::PString(text.c_str()), nullptr);
    if (log.MessageCount() != 2) std::abort();
    std::vector<std::string> texts;
    for (auto p = log.GetMessages().Begin(); !p.IsEnd(); ++p) {
        const char *t = p->text;
        texts.emplace_back(t ? t : "");
    }
    const std::string &filled = texts[0];
    const std::string &asIs = texts[1];

    if (text.find('$') == std::string::npos && (filled != text || asIs != text)) std::abort();
    // Printing shows both messages and the counts line.
    FILE *out = std::tmpfile();
    if (!out) std::abort();
    PrintResultsLog(log, out);
    std::fclose(out);
    return 0;
}
