#pragma once
// Texts in the interface language. A key such as "$cm_general_bytes" names
// a text of the interface text database (InterfaceText.h); every lookup of
// the library goes through LookupInterfaceText, which asks the database
// (loading it on first use). A key without text prints as itself.

// The interface text of key, or key itself when there is no text for it.
// Null gives "". The text stays valid for the rest of the process.
const char *LookupInterfaceText(const char *key);

// Replaces the lookup (for tests); null restores the built-in one, the
// interface text database. A lookup that gives null leaves the key as it is.
using InterfaceTextLookup = const char *(*)(const char *key);
void SetInterfaceTextLookup(InterfaceTextLookup lookup);
