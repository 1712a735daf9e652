#pragma once
// Lists and patterns of the asset database.
//
// A list is a text of entries separated by ";" (categories, regions, eras,
// keywords). A pattern is a text of alternatives separated by "|", each a
// ";" list of tokens. Entries and tokens compare case-sensitively.
#include "contentdata/KUID.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstring>

class QADAssetRecord;

// True when some alternative of the pattern has all its tokens in the data.
// A null pattern, an empty pattern, and an alternative that ends with all
// its tokens satisfied give true. A token equals one whole entry of the
// data (the data ends at its end or at a "|"); a token beginning with "-"
// holds when the rest of it is not in the data. No token is in empty data.
// Runs of ";" in the pattern are skipped.
bool MatchCategoryList(const char *pattern, const char *data);

// True when some "|" alternative of text has every non-empty ";" token
// occurring as a substring of data (case-sensitive).
bool ContainsTokens(const char *text, const char *data);

// Appends the token that starts at position (up to the next ";" or "|" or
// the end) to the ";" list, with a ";" first when the list is not empty; an
// empty token adds nothing.
void AppendListToken(const char *position, Vok::String &list);

// The characters from position up to the first ";" or "|" or the end.
Vok::String FirstListToken(const char *position);

// True when entry equals one whole ";" entry of list (case-sensitive).
bool ListHasEntry(const char *list, const char *entry, size_t entryLength);
inline bool ListHasEntry(const char *list, const char *entry) {
    return ListHasEntry(list, entry, entry ? strlen(entry) : 0);
}

// The separators of keywords in free text.
bool IsKeywordSeparator(char c);

// Keywords from free text: tab, LF, CR, blank, '"', '\'', '(', ')', ','
// and '|' separate; each run of separators after a word gives one ";";
// leading separators give nothing; other characters are kept, A-Z
// lower-cased. "steam " gives "steam;".
Vok::String NormaliseKeywords(const char *text);

// a's entries followed by the entries of b that the result lacks, in b's
// order; runs of ";" in b are skipped.
Vok::String AppendMissingTokens(const char *a, const char *b);
// The same, each entry of b taken with a "#" in front.
Vok::String AppendMissingHashTokens(const char *a, const char *b);
// Appends to out every entry of source that reference lacks.
void CollectMissingTokens(const char *source, const char *reference, Vok::String &out);

// The category codes of the first kinds record whose kind word is kind and
// whose legacy words are empty or, as a pattern, match legacyText; "" when
// none applies.
Vok::String CategoryForKind(const Vok::PString &kind, const char *legacyText);
// The same for the kind word's text (not pooled).
Vok::String CategoryForKindText(const char *kind, const char *legacyText);

// The type word of the record's categories ("" when none matches).
Vok::String GetCategoryTypeText(const QADAssetRecord &record);

// Replaces every KUID of the list, in place, by the KUID that the
// database's resolution table gives for it; unmapped KUIDs stay.
void ResolveKUIDList(KUIDList &list);

// The holder is set and its text is not empty.
bool StringIsNotEmpty(const Vok::String *holder);
