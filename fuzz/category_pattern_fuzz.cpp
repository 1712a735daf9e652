// A pattern and a data list (split at the first NUL of the input) through
// the list and pattern operations of the asset database. None may crash or
// read past its text; a list merged with itself stays as it is.
#include "kelvaro/assetdb/KeywordUtils.h"
#include "kelvaro/assetdb/StaticTables.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t cut = input.find('\0');
    const std::string pattern = input.substr(0, cut);
    const std::string list = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    const char *p = pattern.c_str();
    const char *d = list.c_str();

    MatchCategoryList(p, d);
    ContainsTokens(p, d);
    AssetTables::KindFromCategories(d);
    AssetTables::CategoryTypeFromCategories(d);
    AssetTables::RegionPatternFromText(p);
    AssetTables::LegacyTypeToCategory(p, d);
    NormaliseKeywords(p);
    Vok::String appended;
    AppendListToken(p, appended);
    FirstListToken(d);

    // Every entry of a merge result is in it; merging again changes nothing.
    const Vok::String merged = AppendMissingTokens(d, p);
    const char *m = merged;
    const Vok::String again = AppendMissingTokens(m, p);
    const char *a = again;
    if (strcmp(m ? m : "", a ? a : "") != 0) std::abort();
    Vok::String missing;
    CollectMissingTokens(p, m, missing);
    if (missing.Length() != 0) std::abort();
    AppendMissingHashTokens(d, p);
    return 0;
}
