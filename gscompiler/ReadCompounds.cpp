// The compound statements of a body read a statement at a time (see
// GSUnitMemory::BodyReader): the checks and the code CheckStatement and
// the generator's Statement make before a compound statement's block and
// after it, split at the block, at the same levels of nesting and with
// the messages in the same order.
#include "gscompiler/Checker.h"

namespace GSCompiler::checks {


namespace {

// True only for a typed condition of void or void array type, which no if, while or for accepts.
bool Invalid(const GSNode *condition) {
    return !Untyped(condition) &&
           (condition->valueType == kTypeVoid || condition->valueType == kTypeVoidArray);
}

} // namespace

// Frees each tree of a list linked by next, reading next before the node is freed.
void Checker::StatementReader::FreeChain(GSNode *head) {
    for (GSNode *e = head; e;) {
        GSNode *const next = e->next;
        checker.unit_.FreeTree(e);
        e = next;
    }
}

// The message's line is the statement's, which its end gives: its place
// is taken now, so the order stays the whole statement's.
void Checker::StatementReader::Reserve(OpenCompound &open, GSNode *condition, bool missing) {
    // The line is kept even when nothing is reported; a missing condition leaves 0.
    open.line = condition ? condition->line : 0;
    // Only a missing or invalid condition takes a place in the queue. A valid one reserves
    // nothing, and Finish then fills nothing.
    if (!missing && !(condition && Invalid(condition))) return;
    open.place = ReserveUnitReport(checker.unit_);
    open.reported = true;
}

void Checker::StatementReader::Finish(OpenCompound &open, int32_t line) {
    // Both flags are cleared as the reports are filled, so a second Finish on the same compound
    // (as from Drain after EndIf) fills nothing again.
    if (open.reportedTooMany) {
        open.reportedTooMany = false;
        if (open.kind == Compound::kOn)
            FillUnitReport(checker.unit_, open.tooMany, line, "too many on statements in wait (at most %d), line %d.",
                           int(kMaxHandlers), int(line));
        else
            FillUnitReport(checker.unit_, open.tooMany, line, "too many case labels in switch (at most %d), line %d.",
                           int(kMaxCaseLabels), int(line));
    }
    if (!open.reported) return;
    open.reported = false;
    // The kind picks the message. Any kind not named here, a switch among them, gets the switch
    // expression message.
    const char *format = open.kind == Compound::kOn        ? "on statement requires object type for third parameter, line %d"
                         : open.kind == Compound::kCase    ? "case expression not constant or integral, line %d."
                         : open.kind == Compound::kDefault ? "switch already has default, line %d."
                         : open.kind == Compound::kIf      ? "invalid if expression, line %d."
                         : open.kind == Compound::kWhile ? "invalid while expression, line %d."
                         : open.kind == Compound::kFor   ? "invalid for expression, line %d."
                                                         : "switch expression not integral, line %d.";
    FillUnitReport(checker.unit_, open.place, line, format, int(line));
}

// True while any open compound still holds a reserved place whose text has not been filled.
bool Checker::StatementReader::Pending() const {
    for (const OpenCompound &open : compounds)
        if (open.reported || open.reportedTooMany) return true;
    return false;
}

// Closes every open compound, innermost first. Each is finished with its own head line, since no
// end line is known.
void Checker::StatementReader::Unwind() {
    while (!compounds.empty()) Drain(compounds.back().line);
}

// Undoes what the matching Begin did for the innermost open compound: it fills its reserved
// reports, closes a switch's or block's scope, restores the loop count of a while, for or wait,
// and drops a wait's handler count and a switch's state. It then takes back the levels of depth,
// frees a for's step, and pops the compound.
void Checker::StatementReader::Drain(int32_t line) {
    if (compounds.empty()) return;
    {
        OpenCompound &open = compounds.back();
        Finish(open, line);
        switch (open.kind) {
        case Compound::kSwitch:
            checker.CloseScope();
            checker.switches_.pop_back();
            break;
        case Compound::kBlock:
            checker.CloseScope();
            break;
        case Compound::kWhile:
        case Compound::kFor:
            --checker.loops_;
            break;
        case Compound::kWait:
            --checker.loops_;
            checker.waits_.pop_back();
            break;
        default:
            break;
        }
        checker.depth_ -= open.levels;
        if (open.kind == Compound::kFor) FreeChain(open.step);
    }
    compounds.pop_back();
}

bool Checker::StatementReader::BeginBlock() {
    try {
        OpenCompound open;
        open.kind = Compound::kBlock;
        open.levels = 1;
        ++checker.depth_;
        checker.OpenScope();
        // Code is decided at the head. The tail makes code only if this head did and no error has
        // been counted since.
        open.code = generate && checker.unit_.errors == 0;
        if (open.code) BodyBlockHeadCode();
        compounds.push_back(open);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    return true;
}

bool Checker::StatementReader::EndBlock(GSNode *block) {
    // After a failure an end only unwinds its compound through Drain and makes no code.
    if (failure) {
        Drain(block->line);
        return true;
    }
    try {
        // A copy is taken because the entry is popped before its fields are used.
        const OpenCompound open = compounds.back();
        compounds.pop_back();
        checker.CloseScope();
        checker.depth_ -= open.levels;
        lastIsReturn = false;
        if (open.code && checker.unit_.errors == 0) BodyBlockTailCode(block->line);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    return true;
}

bool Checker::StatementReader::BeginIf(GSNode *condition, bool continued, GSNode *thenWhole, bool thenGiven) {
    try {
        OpenCompound open;
        open.kind = Compound::kIf;
        // An else-if that continues a chain adds no level, so depth stays that of the chain's
        // first if.
        open.levels = continued ? 0 : 1;
        checker.depth_ += open.levels;
        // Pushed before the checks so that, if they throw, the compound is still open and the
        // end's Drain fills its reservation and restores depth.
        compounds.push_back(open);
        OpenCompound &top = compounds.back();
        GSNode *const cond = condition ? checker.CheckChain(condition) : nullptr;
        // A null cond means the condition is missing, which is reported like an invalid one.
        Reserve(top, cond, !cond);
        // A then arm read whole is checked here, before the head code, and freed below.
        if (thenGiven && thenWhole) checker.CheckStatement(thenWhole);
        top.code = generate && checker.unit_.errors == 0;
        if (top.code) BodyIfHeadCode(condition, thenWhole, thenGiven);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    // The condition and then arm are freed only after a head that did not throw.
    FreeChain(condition);
    if (thenWhole) checker.unit_.FreeTree(thenWhole);
    return true;
}

bool Checker::StatementReader::Else() {
    try {
        if (compounds.back().code && checker.unit_.errors == 0) BodyElseCode();
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    return true;
}

bool Checker::StatementReader::EndIf(GSNode *node, GSNode *elseWhole) {
    if (failure) {
        Drain(node->line);
        if (elseWhole) checker.unit_.FreeTree(elseWhole);
        return true;
    }
    try {
        // Its message's line first: a stop in the else arm leaves it right.
        Finish(compounds.back(), node->line);
        if (elseWhole) {
            // An "else if" arm read whole continues the chain at its level.
            if (elseWhole->category == kCatStatement && elseWhole->kind == kStmtIf)
                checker.CheckIfArms(elseWhole);
            else
                checker.CheckStatement(elseWhole);
        }
        // The compound is read again after the else arm's checks, and only then popped.
        const OpenCompound open = compounds.back();
        compounds.pop_back();
        checker.depth_ -= open.levels;
        lastIsReturn = false;
        if (open.code && checker.unit_.errors == 0) BodyIfTailCode(elseWhole);
    } catch (...) {
        // Stopped in its else arm: it ends here as the parse's if does.
        failure = std::current_exception();
        // Finish has already cleared the report flags, so this Drain only restores depth and pops
        // the if.
        Drain(node->line);
        return false;
    }
    if (elseWhole) checker.unit_.FreeTree(elseWhole);
    return true;
}

bool Checker::StatementReader::BeginWhile(GSNode *condition) {
    try {
        OpenCompound open;
        open.kind = Compound::kWhile;
        open.levels = 1;
        ++checker.depth_;
        compounds.push_back(open);
        OpenCompound &top = compounds.back();
        GSNode *const cond = condition ? checker.CheckChain(condition) : nullptr;
        Reserve(top, cond, !cond);
        ++checker.loops_;
        top.code = generate && checker.unit_.errors == 0;
        if (top.code) BodyWhileHeadCode(condition);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    FreeChain(condition);
    return true;
}

bool Checker::StatementReader::EndWhile(GSNode *node) {
    if (failure) {
        Drain(node->line);
        return true;
    }
    try {
        OpenCompound open = compounds.back();
        compounds.pop_back();
        // The loop count drops before the message is filled, undoing the BeginWhile increment.
        --checker.loops_;
        Finish(open, node->line);
        checker.depth_ -= open.levels;
        lastIsReturn = false;
        if (open.code && checker.unit_.errors == 0) BodyWhileTailCode();
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    return true;
}

bool Checker::StatementReader::BeginFor(GSNode *init, GSNode *condition, GSNode *step) {
    try {
        OpenCompound open;
        open.kind = Compound::kFor;
        open.levels = 1;
        open.step = step;
        ++checker.depth_;
        compounds.push_back(open);
        OpenCompound &top = compounds.back();
        if (init) checker.CheckChain(init);
        GSNode *const cond = condition ? checker.CheckChain(condition) : nullptr;
        // A for without a condition is valid, so only an invalid condition is reported; its line
        // is then cleared.
        Reserve(top, cond, false);
        if (!cond) top.line = 0;
        // The step is checked here but kept in open.step, because its code is made at the tail,
        // after the body.
        if (step) checker.CheckChain(step);
        ++checker.loops_;
        top.code = generate && checker.unit_.errors == 0;
        if (top.code) BodyForHeadCode(init, condition);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    // The step is not freed here; EndFor or Drain frees it once.
    FreeChain(init);
    FreeChain(condition);
    return true;
}

bool Checker::StatementReader::EndFor(GSNode *node) {
    if (failure) {
        Drain(node->line);
        return true;
    }
    try {
        OpenCompound open = compounds.back();
        compounds.pop_back();
        --checker.loops_;
        Finish(open, node->line);
        checker.depth_ -= open.levels;
        lastIsReturn = false;
        if (open.code && checker.unit_.errors == 0) BodyForTailCode(open.step, node->line);
        // The step is freed after the tail code has used it.
        FreeChain(open.step);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    return true;
}

bool Checker::StatementReader::BeginLabel(const char *name) {
    try {
        OpenCompound open;
        open.kind = Compound::kLabel;
        open.levels = 1;
        ++checker.depth_;
        open.code = generate && checker.unit_.errors == 0;
        // A label opens no scope and checks nothing; it only adds a level and its head code.
        if (open.code) BodyLabelHeadCode(name);
        compounds.push_back(open);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    return true;
}

bool Checker::StatementReader::EndLabel(GSNode *) {
    if (failure) {
        // BeginLabel reserves no report, so Drain needs no line here.
        Drain(0);
        return true;
    }
    // The end calls nothing that can throw, so it needs no try.
    const OpenCompound open = compounds.back();
    compounds.pop_back();
    checker.depth_ -= open.levels;
    lastIsReturn = false;
    return true;
}

// What CheckStatement does for a wait before its block.
bool Checker::StatementReader::BeginWait(uint32_t handlers) {
    try {
        OpenCompound open;
        open.kind = Compound::kWait;
        open.levels = 1;
        ++checker.depth_;
        // The handler count starts at 0. Each BeginOn inside this wait increments it, and EndWait
        // reads it.
        checker.waits_.push_back(0);
        ++checker.loops_; // continue waits again, break leaves the wait
        open.code = generate && checker.unit_.errors == 0;
        if (open.code) BodyWaitHeadCode(handlers);
        compounds.push_back(open);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    return true;
}

bool Checker::StatementReader::EndWait(GSNode *node) {
    if (failure) {
        Drain(node->line);
        return true;
    }
    try {
        const OpenCompound open = compounds.back();
        compounds.pop_back();
        --checker.loops_;
        // The counted handlers, which only BeginOn calls whose statement is checked have added.
        const int32_t handlers = checker.waits_.back();
        checker.waits_.pop_back();
        // Reported at once with the end's line, after the messages of its on statements, so no
        // place is reserved.
        if (handlers == 0)
            checker.Error(node->line, "wait statement must have at least 1 on statement, line %d.", int(node->line));
        checker.depth_ -= open.levels;
        lastIsReturn = false;
        if (open.code && checker.unit_.errors == 0) BodyWaitTailCode(node->line);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    return true;
}

// What CheckStatement does for an on statement (its message types are
// string constants) before its statement.
int Checker::StatementReader::BeginOn(GSNode *major, GSNode *minor, GSNode *object) {
    // The result is 1 when the statement is to be checked, 0 when the object was reported and the
    // statement is skipped, and -1 when a check threw.
    int read = 1;
    try {
        OpenCompound open;
        open.kind = Compound::kOn;
        open.levels = 1;
        ++checker.depth_;
        compounds.push_back(open);
        OpenCompound &top = compounds.back();
        if (object) {
            checker.CheckExpr(object);
            // The object must be a typed object variable that is an lvalue. Anything else is
            // reported with a place whose text Finish fills at the statement's end.
            if (!Untyped(object) && (object->valueType != kTypeObject || !(object->flags & kFlagLValue) ||
                                     object->kind != kExprVariable)) {
                // Reported, and its statement is not checked.
                top.place = ReserveUnitReport(checker.unit_);
                top.reported = true;
                read = 0;
            }
        }
        // An on outside any wait is not counted. The == test reports only the handler that first
        // passes the limit (the 65536th); later ones count on without a report.
        if (read && !checker.waits_.empty() && ++checker.waits_.back() == kMaxHandlers + 1) {
            top.tooMany = ReserveUnitReport(checker.unit_);
            top.reportedTooMany = true;
        }
        // A skipped statement makes no code, even when generating.
        top.code = read && generate && checker.unit_.errors == 0;
        if (top.code) BodyOnHeadCode(major, minor, object);
    } catch (...) {
        failure = std::current_exception();
        return -1;
    }
    // Major, minor and object are freed only after a head that did not throw.
    checker.unit_.FreeTree(major);
    checker.unit_.FreeTree(minor);
    if (object) checker.unit_.FreeTree(object);
    return read;
}

bool Checker::StatementReader::EndOn(GSNode *node, GSNode *statementWhole) {
    if (failure) {
        Drain(node->line);
        if (statementWhole) checker.unit_.FreeTree(statementWhole);
        return true;
    }
    try {
        OpenCompound open = compounds.back();
        compounds.pop_back();
        Finish(open, node->line);
        checker.depth_ -= open.levels;
        lastIsReturn = false;
        if (open.code && checker.unit_.errors == 0) BodyOnTailCode(node->line);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    if (statementWhole) checker.unit_.FreeTree(statementWhole);
    return true;
}

// What CheckStatement does for a case label (value) or default before its
// statement: only within a switch (see InSwitch).
bool Checker::StatementReader::BeginCase(GSNode *value) {
    try {
        OpenCompound open;
        open.kind = value ? Compound::kCase : Compound::kDefault;
        open.levels = 1;
        open.line = value ? value->line : 0;
        ++checker.depth_;
        compounds.push_back(open);
        OpenCompound &top = compounds.back();
        // The caller guarantees an open switch; with switches_ empty, back() would be undefined.
        SwitchState &state = checker.switches_.back();
        if (value) {
            checker.CheckExpr(value);
            // A case value must be an integer constant once checked; an untyped one is not
            // reported again.
            if (!Untyped(value) && (value->kind != kExprConstant || value->subKind != kConstInt)) {
                top.place = ReserveUnitReport(checker.unit_);
                top.reported = true;
            }
            // As with on statements, only the label that first passes kMaxCaseLabels reserves the
            // report.
            if (++state.cases == kMaxCaseLabels + 1) {
                top.tooMany = ReserveUnitReport(checker.unit_);
                top.reportedTooMany = true;
            }
        } else {
            if (state.hasDefault) {
                top.place = ReserveUnitReport(checker.unit_);
                top.reported = true;
            }
            // hasDefault stays set, so every later default in the same switch is reported too.
            state.hasDefault = true;
        }
        top.code = generate && checker.unit_.errors == 0;
        if (top.code) BodyCaseHeadCode(value);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    // The value is freed only after a head that did not throw.
    if (value) checker.unit_.FreeTree(value);
    return true;
}

bool Checker::StatementReader::EndCase(GSNode *node) {
    if (failure) {
        Drain(node->line);
        return true;
    }
    try {
        OpenCompound open = compounds.back();
        compounds.pop_back();
        Finish(open, node->line);
        checker.depth_ -= open.levels;
        lastIsReturn = false;
        if (open.code && checker.unit_.errors == 0) BodyCaseTailCode(node->line);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    return true;
}

} // namespace GSCompiler::checks
