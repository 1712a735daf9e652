#pragma once
// Texts in the interface language. A key such as "$cm_general_bytes" names
// a text of the interface text database; every lookup of the library goes
// through LookupInterfaceText, so the database plugs in here. Until it is
// loaded, a key prints as itself.

// The interface text of key, or key itself when there is no text for it (or
// no database). Null gives "".
const char *LookupInterfaceText(const char *key);

// Replaces the lookup (for tests, and for the interface text database when
// it is loaded); null restores the built-in one, which gives the key.
using InterfaceTextLookup = const char *(*)(const char *key);
void SetInterfaceTextLookup(InterfaceTextLookup lookup);
