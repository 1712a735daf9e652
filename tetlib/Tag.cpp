#include "tetlib/Tag.h"

#include "contentdata/KUID.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "tetlib/BuildCode.h"
#include "tetlib/Container.h"
#include "tetlib/DataManager.h"
#include "tetlib/MessageFormat.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ZUDLib {

namespace {

std::atomic<int64_t> g_liveTags{0};
std::atomic<uint64_t> g_nextId{1};

// The checks behind the rule words are not built yet: each reports that the
// rule cannot check the tag in this build and fails.
bool RuleNotBuilt(Tag *tag, const ACSChunkRef &) {
    if (ErrorHandler *errors = ErrorHandler::Instance()) {
        std::string what = "the rule of ";
        what += tag->GetName() ? static_cast<const char *>(tag->GetName()) : "";
        errors->ReportTagWarning(FormatEntry(205, {what}), tag);
    }
    return false;
}

bool ContainerRuleNotBuilt(Container *container, const ACSChunkRef &) {
    if (ErrorHandler *errors = ErrorHandler::Instance()) {
        std::string what = "the rules of ";
        what += container->GetName() ? static_cast<const char *>(container->GetName()) : "";
        errors->ReportContainerWarning(FormatEntry(205, {what}), container);
    }
    return false;
}

} // namespace

OwnerId NextOwnerId() {
    return g_nextId.fetch_add(1);
}

const std::vector<RuleEntry> &TagRuleTable() {
    static const std::vector<RuleEntry> table = {
        {"istracksidetype", RuleNotBuilt}, {"needcollatemeshes", RuleNotBuilt},
        {"ispositive", RuleNotBuilt},      {"isnotzero", RuleNotBuilt},
        {"scriptfileexists", RuleNotBuilt}, {"range", RuleNotBuilt},
        {"arraysize", RuleNotBuilt},       {"notownparent", RuleNotBuilt},
        {"mustbeownparent", RuleNotBuilt}, {"mustbeinlightcontainer", RuleNotBuilt},
        {"mustbepaired", RuleNotBuilt},
    };
    return table;
}

const std::vector<ContainerRuleEntry> &ContainerRuleTable() {
    static const std::vector<ContainerRuleEntry> table = {
        {"uniquenames", ContainerRuleNotBuilt},
        {"hasvalidtexturefile", ContainerRuleNotBuilt},
    };
    return table;
}

Tag::Tag() : id_(NextOwnerId()) {
    ++g_liveTags;
}

Tag::Tag(int32_t index, Container *container, const Vok::PString &name) : Tag() {
    index_ = index;
    container_ = container;
    name_ = name;
}

Tag::~Tag() {
    if (ErrorHandler *errors = ErrorHandler::Instance()) errors->OnTagRemoved(this);
    // A destructor never throws: without a data manager there is no list
    // to leave.
    if (DataManager *dm = DataManager::Find()) dm->OnTagRemoved(this);
    --g_liveTags;
}

int64_t Tag::LiveCount() {
    return g_liveTags.load();
}

void Tag::BindRules(const ACSChunkRef &entry) {
    if (entry.IsNull()) return;
    ACSChunkRef validation = entry.GetContainer("validation");
    if (validation.IsNull()) return;
    const int32_t count = validation.ChildCount();
    const auto &table = TagRuleTable();
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = validation.GetChildName(i);
        const char *text = name;
        if (!text) continue;
        for (const RuleEntry &row : table) {
            if (std::strcmp(row.name, text) == 0) {
                rules_.push_back(row.check);
                ruleArguments_.push_back(validation.GetChildAt(i));
            }
        }
    }
}

bool Tag::RunRules() {
    bool ok = true;
    for (size_t i = 0; i < rules_.size(); ++i)
        if (!rules_[i](this, ruleArguments_[i])) ok = false;
    return ok;
}

std::vector<float> ParseNumberList(const char *text) {
    std::vector<float> numbers;
    std::string token;
    auto flush = [&] {
        numbers.push_back(token.empty() ? 0.0f : static_cast<float>(std::atof(token.c_str())));
        token.clear();
    };
    const char *p = text ? text : "";
    while (*p) {
        if (*p != ' ' && *p != ',') {
            token += *p++;
            continue;
        }
        // One separator: blanks, at most one comma, blanks.
        while (*p == ' ') ++p;
        if (*p == ',') ++p;
        while (*p == ' ') ++p;
        flush();
    }
    flush();
    return numbers;
}

bool CheckElementCount(Tag *tag, int expected) {
    const char *value = tag->GetValue();
    if (!value || !*value) return false;
    if (!ElementCountChecked(DataManager::Instance()->GetBuildNumber())) return true;
    const size_t count = ParseNumberList(value).size();
    if (count == size_t(expected)) return true;
    if (ErrorHandler *errors = ErrorHandler::Instance())
        errors->ReportTagError(FormatEntry(198, {tag->GetName(), expected, int64_t(count)}), tag);
    return false;
}

bool CheckKUIDReference(Tag *tag) {
    ErrorHandler *errors = ErrorHandler::Instance();
    Container *container = tag->GetContainer();
    if (container && container->GetName() && std::strcmp(container->GetName(), "obsolete-table") == 0) return true;
    const char *value = tag->GetValue();
    const KUID kuid = KUID::Parse(value ? value : "", false);
    if (kuid.IsNull()) {
        if (errors) errors->ReportTagWarning(FormatEntry(165, {tag->GetName()}), tag);
        return true;
    }
    QADAssetState state;
    if (!QADGetAssetInfo(kuid, state, 4)) {
        if (errors) errors->ReportTagWarning(FormatEntry(166, {kuid.ToTagText()}), tag);
        return true;
    }
    if (!(state.flags1 & QADAssetState::kLocal)) {
        if (errors) errors->ReportTagWarning(FormatEntry(168, {kuid.ToTagText()}), tag);
        return true;
    }
    const char *name = tag->GetName();
    if (tag->category.Length() && !(name && std::strcmp(name, "mesh-asset") == 0)) {
        // The asset-category match is not built yet: said, never passed
        // silently.
        std::string what = "the category of ";
        what += name ? name : "";
        if (errors) errors->ReportTagWarning(FormatEntry(205, {what}), tag);
    }
    return true;
}

} // namespace ZUDLib
