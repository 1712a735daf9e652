// The parser: the shapes of the trees its actions build, the constants it
// converts, the inputs it rejects and the limits of its stacks.
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"
#include "gscompiler/Parser.h"

#include <FlexLexer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using namespace GSCompiler;

// Maps an operator sub-kind to the spelling used in the dumped trees; the table's order has to
// follow the operator codes, because it is indexed by them directly.
const char *OpName(int32_t op) {
    static const char *const kNames[] = {"post--", "post++", ".",  "+u", "-u", "!",  "~",  "--", "++",
                                         "[,]",    "[]",     "()", "*",  "/",  "%",  "+",  "-",  "<<",
                                         ">>",     "<",      ">",  "<=", ">=", "==", "!=", "&",  "^",
                                         "|",      "and",    "or", "=",  "size", "isclass", "copy", "new"};
    // Codes outside the table's 35 entries show as "?" rather than reading past the array.
    return op >= 0 && op <= 34 ? kNames[op] : "?";
}

std::string TypeName(const GSNode *t) {
    static const char *const kTypes[] = {"void", "bool", "int", "float", "string", "object"};
    // A named type such as a class uses its own text. Otherwise the remainder of the sub-kind by
    // six picks the built-in name, so array sub-kinds reuse their element's name, and a negative
    // remainder gives "?".
    std::string name = t->text ? t->text : (t->subKind % 6 >= 0 ? kTypes[t->subKind % 6] : "?");
    // Array types carry a sub-kind at or above kArrayOffset and are marked with a trailing "[]",
    // as in "float[]".
    if (t->subKind >= kArrayOffset) name += "[]";
    return name;
}

// A compact text form of an expression.
std::string Dump(const GSNode *n) {
    // An absent child prints as "_", which is how an empty bound of a range such as "s[1,]" stays
    // visible.
    if (!n) return "_";
    // Type nodes inside casts and new expressions are printed by name, before the expression kinds
    // are tried.
    if (n->category == kCatDeclaration && n->kind == kDeclType) return TypeName(n);
    std::string s;
    switch (n->kind) {
    case kExprConstant:
        switch (n->subKind) {
        case kConstBool: return n->value.i ? "true" : "false";
        case kConstInt: return "#" + std::to_string(n->value.i);
        case kConstFloat: return "#" + std::to_string(n->value.f) + "f";
        // The remaining constant sub-kind is the string, printed quoted from its text.
        default: return "\"" + std::string(n->text) + "\"";
        }
    case kExprVariable: return n->text;
    case kExprMe: return "me";
    case kExprNull: return "null";
    case kExprCall:
        // The callee comes first, then each argument along the next chain of the first argument,
        // as in "(call f (, a b) c)".
        s = "(call " + Dump(n->child[0]);
        for (const GSNode *a = n->child[1]; a; a = a->next) s += " " + Dump(a);
        return s + ")";
    case kExprOperator: {
        s = std::string("(") + OpName(n->subKind);
        // Starts from the fourth child and drops trailing null children, so a unary operator
        // prints one operand and a binary one two.
        int last = 3;
        while (last >= 0 && !n->child[last]) --last;
        // A range always shows all three places, so a missing bound stays as "_" instead of being
        // trimmed.
        if (n->subKind == kOpRange) last = 2;
        for (int i = 0; i <= last; ++i) {
            s += " " + Dump(n->child[i]);
            // For new, child[1] heads the constructor arguments, so the rest of its next chain is
            // printed inline: "new string(a, b)" dumps as "(new string a b)".
            if (n->subKind == kOpNew && i == 1)
                for (const GSNode *a = n->child[1] ? n->child[1]->next : nullptr; a; a = a->next) s += " " + Dump(a);
        }
        // When the operator node carries text of its own, that text closes the form.
        if (n->text) s += std::string(" ") + n->text;
        return s + ")";
    }
    case kExprSequence:
        s = "(,";
        // A sequence's operands hang off child[0] as one linked list, so nested sequences print as
        // nested "(," forms.
        for (const GSNode *a = n->child[0]; a; a = a->next) s += " " + Dump(a);
        return s + ")";
    default: return "?";
    }
}

// Holds everything one parse needs. The unit is declared after the symbol table and queue so that
// both already exist when it is given their addresses. The parse runs in the constructor.
struct Parsed {
    GSSymbolTable symbols;
    MessageQueue queue;
    GSUnitMemory unit{&symbols, &queue};
    // Stays -1 only if the parse never ran; otherwise it holds the parser's return code.
    int result = -1;

    explicit Parsed(const std::string &source) {
        unit.fileName = "t.gs";
        result = ParseUnitText(unit, source.data(), source.size());
    }
    // Takes the messages off the queue, so a second call returns only those queued since the
    // first.
    std::vector<std::string> Messages() {
        std::vector<std::string> out;
        while (const char *m = queue.Next()) out.emplace_back(m);
        return out;
    }
    // The first member of the first class.
    GSNode *Member() {
        // Walks the top-level list past includes to the first class; its child[1] heads the member
        // list.
        GSNode *cls = unit.topLevel.head;
        while (cls && cls->kind != kDeclClass) cls = cls->next;
        return cls ? cls->child[1] : nullptr;
    }
    // The statements of the first member function's body.
    GSNode *Body() {
        GSNode *f = Member();
        // A function's child[2] is its body block, and the block's child[0] is the first
        // statement. A prototype has no body and yields null.
        return f && f->child[2] ? f->child[2]->child[0] : nullptr;
    }
};

// Parses the statement inside a function and returns its text form.
std::string Expr(const std::string &expression) {
    // Wraps the expression as the only statement of a member function, so it parses as an
    // expression statement.
    Parsed p("class A { void f() { " + expression + "; } };");
    EXPECT_EQ(p.result, 0) << expression;
    // A failed parse has already been reported by the EXPECT, and "<no parse>" then makes the
    // caller's comparison fail as well.
    return p.result == 0 && p.Body() ? Dump(p.Body()) : "<no parse>";
}

TEST(Parser, ExpressionShapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a - b - c", "(- (- a b) c)"},
        {"a = b = c", "(= a (= b c))"},
        {"a + b * c", "(+ a (* b c))"},
        {"a or b and c", "(or a (and b c))"},
        {"a | b ^ c & d", "(| a (^ b (& c d)))"},
        {"a == b < c << d", "(== a (< b (<< c d)))"},
        {"a != b >= c >> d", "(!= a (>= b (>> c d)))"},
        {"a <= b > c % d / e", "(> (<= a b) (/ (% c d) e))"},
        {"-a + !b - ~c + +d", "(+ (- (+ (-u a) (! b)) (~ c)) (+u d))"},
        {"++a-- ", "(++ (post-- a))"},
        {"--a++", "(-- (post++ a))"},
        {"s[1,]", "([,] s #1 _)"},
        {"s[,2]", "([,] s _ #2)"},
        {"s[1,2]", "([,] s #1 #2)"},
        {"s[i]", "([] s i)"},
        {"o.f(1, x).g()", "(call (. (call (. o f) #1 x) g))"},
        {"f()", "(call f)"},
        {"a.size()", "(size a)"},
        {"a.isclass(Train)", "(isclass a Train)"},
        {"a.copy(b)", "(copy a b)"},
        {"(int) x", "(() int x)"},
        {"(float[]) x", "(() float[] x)"},
        {"cast<Train> me", "(() Train me)"},
        {"cast<Train[]> null", "(() Train[] null)"},
        {"new Train()", "(new Train)"},
        {"new int[10]", "(new int _ #10)"},
        {"new string(a, b)", "(new string a b)"},
        {"x = (a)", "(= x a)"},
        // A parenthesised "," chain stays one operand, one argument.
        {"x = (a, b) + c", "(= x (+ (, a b) c))"},
        {"f((a, b), c)", "(call f (, a b) c)"},
        {"f((a, (b, c)))", "(call f (, a (, b c)))"},
        {"x = true == false", "(= x (== true false))"},
    };
    for (const auto &c : cases) EXPECT_EQ(Expr(c.first), c.second) << c.first;
}

// Every pair of binary operators, both ways round: the tighter one groups
// first, and operators of one level group to the left.
TEST(Parser, BinaryOperatorsGroupByLevel) {
    // Levels run from the tightest to the loosest binding; each level's operators share one
    // precedence.
    const std::vector<std::vector<std::string>> levels = {
        {"*", "/", "%"}, {"+", "-"}, {"<<", ">>"}, {"<", ">", "<=", ">="}, {"==", "!="},
        {"&"},           {"^"},      {"|"},        {"and"},                {"or"},
    };
    for (size_t i = 0; i < levels.size(); ++i)
        for (const std::string &first : levels[i])
            for (size_t j = 0; j < levels.size(); ++j)
                for (const std::string &second : levels[j]) {
                    // Every pair is tried with a unary minus on the left and a cast on the right,
                    // so both are also checked to bind tighter than any binary operator.
                    const std::string source = "x = -a " + first + " b " + second + " (int) c";
                    const std::string a = "(-u a)", c = "(() int c)";
                    // If the first operator binds at least as tightly (i <= j), it groups with a
                    // and b first. Otherwise b joins the second. For "+" then "*" (i=1, j=0) the
                    // expected form is "(+ (-u a) (* b (() int c)))".
                    const std::string tree =
                        i <= j ? "(" + second + " (" + first + " " + a + " b) " + c + ")"
                               : "(" + first + " " + a + " (" + second + " b " + c + "))";
                    EXPECT_EQ(Expr(source), "(= x " + tree + ")") << source;
                }
}

TEST(Parser, Constants) {
    // Integer constants beyond 2147483647, decimal or hex, are all expected to saturate to that
    // value. A character constant of two characters keeps its first, so 'ab' gives 97.
    const std::vector<std::pair<std::string, int32_t>> ints = {
        {"0x7FFFFFFF", 2147483647}, {"0x80000000", 2147483647}, {"0xFFFFFFFF", 2147483647},
        {"0x1FFFFFFFF", 2147483647}, {"2147483647", 2147483647}, {"2147483648", 2147483647},
        {"4294967296", 2147483647}, {"99999999999999999999", 2147483647}, {"007", 7},
        {"0x10", 16}, {"0Xff", 255}, {"0", 0}, {"'A'", 65}, {"'\\n'", 10}, {"'ab'", 97},
        {"'\\xff'", 'x'}, {"L'z'", 'z'},
    };
    for (const auto &c : ints) {
        Parsed p("class A { void f() { x = " + c.first + "; } };");
        ASSERT_EQ(p.result, 0) << c.first;
        const GSNode *k = p.Body()->child[1];
        EXPECT_EQ(k->kind, kExprConstant) << c.first;
        EXPECT_EQ(k->subKind, kConstInt) << c.first;
        EXPECT_EQ(k->value.i, c.second) << c.first;
        // The parser only records the constant and leaves its value type unset.
        EXPECT_EQ(k->valueType, kTypeNone) << c.first;
    }
    const std::vector<std::pair<std::string, float>> floats = {
        {"1.5", 1.5f}, {".25f", 0.25f}, {"3.", 3.0f}, {"2.f", 2.0f}, {"0.1", 0.1f},
    };
    for (const auto &c : floats) {
        Parsed p("class A { void f() { x = " + c.first + "; } };");
        ASSERT_EQ(p.result, 0) << c.first;
        const GSNode *k = p.Body()->child[1];
        EXPECT_EQ(k->subKind, kConstFloat) << c.first;
        // Exact float equality holds because both sides come from the same text converted to
        // float.
        EXPECT_EQ(k->value.f, c.second) << c.first;
    }
    Parsed s("class A { void f() { x = \"a\\tb\\0c\"; y = true; z = false; } };");
    ASSERT_EQ(s.result, 0);
    const GSNode *st = s.Body();
    EXPECT_EQ(st->child[1]->subKind, kConstString);
    // The decoded "\0" ends the stored C string, so the text reads as a, tab, b; the escape "\t"
    // is decoded to a real tab.
    EXPECT_STREQ(st->child[1]->text, "a\tb");
    EXPECT_EQ(Dump(st->next->child[1]), "true");
    EXPECT_EQ(st->next->child[1]->subKind, kConstBool);
    EXPECT_EQ(Dump(st->next->next->child[1]), "false");
}

TEST(Parser, DanglingElseBindsToTheNearestIf) {
    Parsed p("class A { void f() { if (a) if (b) x; else y; } };");
    ASSERT_EQ(p.result, 0);
    const GSNode *outer = p.Body();
    ASSERT_EQ(outer->kind, kStmtIf);
    // The outer if has no else; child[2] is the else branch, and here it belongs to the inner if.
    EXPECT_EQ(outer->child[2], nullptr);
    const GSNode *inner = outer->child[1];
    ASSERT_EQ(inner->kind, kStmtIf);
    EXPECT_EQ(Dump(inner->child[0]), "b");
    EXPECT_EQ(Dump(inner->child[2]), "y");
}

TEST(Parser, Statements) {
    Parsed p("class A { int f(int a, Train t) {\n"
             "  int i, j = 2;\n"
             "  lbl: i++;\n"
             "  switch (i) { case 1: break; default: ; }\n"
             "  while (i) continue;\n"
             "  for (i = 0, j = 1; i < 3; i++) {}\n"
             "  for (;;) goto lbl;\n"
             "  wait() { on \"Msg\", \"Minor\": ; on \"M\", \"N\", msg: return 1; }\n"
             "  return;\n"
             "} };");
    ASSERT_EQ(p.result, 0);
    const GSNode *f = p.Member();
    ASSERT_EQ(f->kind, kDeclFunction);
    EXPECT_STREQ(f->text, "f");
    EXPECT_EQ(Dump(f->child[0]), "int");
    ASSERT_NE(f->child[1], nullptr);
    EXPECT_EQ(f->child[1]->kind, kDeclParameter);
    EXPECT_STREQ(f->child[1]->text, "a");
    EXPECT_EQ(Dump(f->child[1]->next->child[0]), "Train");

    std::vector<int32_t> kinds;
    // Kinds are tagged with category * 100. The expected list puts declarations at category 0 and
    // statements at category 1.
    for (const GSNode *s = p.Body(); s; s = s->next) kinds.push_back(s->category * 100 + s->kind);
    EXPECT_EQ(kinds, (std::vector<int32_t>{kDeclVarList, 100 + kStmtLabel, 100 + kStmtSwitch, 100 + kStmtWhile,
                                           100 + kStmtFor, 100 + kStmtFor, 100 + kStmtWait, 100 + kStmtReturn}));
    const GSNode *vars = p.Body();
    EXPECT_EQ(vars->flags & kFlagMemberList, 0u); // a local list, not a member list
    EXPECT_STREQ(vars->child[1]->text, "i");
    // "i" has no initialiser, so its child[0] is null, while "j = 2" keeps its constant there.
    EXPECT_EQ(vars->child[1]->child[0], nullptr);
    EXPECT_EQ(Dump(vars->child[1]->next->child[0]), "#2");

    const GSNode *label = vars->next;
    EXPECT_STREQ(label->text, "lbl");
    // The statement under the label is an expression statement, so its value is marked unused.
    EXPECT_EQ(label->child[0]->flags & kFlagValueUnused, kFlagValueUnused);

    const GSNode *sw = label->next;
    // The switch's child[1] is its block, whose child[0] is the first case. A case keeps its value
    // in child[0] and its statement in child[1].
    const GSNode *cs = sw->child[1]->child[0];
    EXPECT_EQ(cs->kind, kStmtCase);
    EXPECT_EQ(Dump(cs->child[0]), "#1");
    EXPECT_EQ(cs->child[1]->kind, kStmtBreak);
    EXPECT_EQ(cs->next->kind, kStmtDefault);
    // The empty statement after default leaves no node.
    EXPECT_EQ(cs->next->child[0], nullptr);

    // Skips the while statement to reach the first for, whose four children are initialiser,
    // condition, step and body.
    const GSNode *loop = sw->next->next;
    // The left operand of "," and every expression statement are marked
    // unused; the condition is used.
    EXPECT_EQ(Dump(loop->child[0]), "(= i #0)");
    EXPECT_EQ(Dump(loop->child[0]->next), "(= j #1)");
    EXPECT_TRUE(loop->child[0]->flags & kFlagValueUnused);
    EXPECT_TRUE(loop->child[0]->next->flags & kFlagValueUnused);
    EXPECT_EQ(Dump(loop->child[1]), "(< i #3)");
    EXPECT_FALSE(loop->child[1]->flags & kFlagValueUnused);
    EXPECT_EQ(Dump(loop->child[2]), "(post++ i)");
    EXPECT_EQ(loop->child[3]->kind, kStmtBlock);
    // In "for (;;)" all three header parts are null, and the body is the goto with its label's
    // name as text.
    const GSNode *forever = loop->next;
    EXPECT_EQ(forever->child[0], nullptr);
    EXPECT_EQ(forever->child[1], nullptr);
    EXPECT_EQ(forever->child[2], nullptr);
    EXPECT_STREQ(forever->child[3]->text, "lbl");

    // The wait's child[0] is its block, and that block's child[0] is the first on statement.
    const GSNode *on = forever->next->child[0]->child[0];
    ASSERT_EQ(on->kind, kStmtOn);
    EXPECT_EQ(Dump(on->child[0]), "\"Msg\"");
    EXPECT_EQ(Dump(on->child[1]), "\"Minor\"");
    // child[2] holds the optional message variable, so it is null in the first handler and "msg"
    // in the second, whose body sits in child[3].
    EXPECT_EQ(on->child[2], nullptr);
    EXPECT_EQ(Dump(on->next->child[2]), "msg");
    EXPECT_EQ(on->next->child[3]->kind, kStmtReturn);
}

TEST(Parser, ClassesSpecifiersAndIncludes) {
    Parsed p("include \"Sub/B.GS\"\ninclude L\"a\\tb.gs\"\n"
             "static static game class A isclass B, C { public define int K = 3; native void n(); "
             "thread void t(void) {} };\nfinal class D {};");
    ASSERT_EQ(p.result, 0);
    const GSNode *n = p.unit.topLevel.head;
    ASSERT_EQ(n->kind, kDeclInclude);
    // Include names are lowercased: "Sub/B.GS" is stored as "sub/b.gs".
    EXPECT_STREQ(n->child[0]->text, "sub/b.gs");
    EXPECT_EQ(n->child[0]->kind, kDeclIncludeName);
    n = n->next;
    EXPECT_STREQ(n->child[0]->text, "a\\tb.gs"); // escapes are not decoded
    n = n->next;
    ASSERT_EQ(n->kind, kDeclClass);
    EXPECT_STREQ(n->text, "A");
    // The repeated "static" adds nothing, so the class flags are exactly static and game.
    EXPECT_EQ(n->flags, uint32_t(kSpecStatic | kSpecGame));
    EXPECT_EQ(Dump(n->child[0]), "B");
    EXPECT_EQ(Dump(n->child[0]->next), "C");
    const GSNode *m = n->child[1];
    EXPECT_EQ(m->kind, kDeclVarList);
    // Member variable lists are flagged as member lists as well as carrying their specifiers.
    EXPECT_EQ(m->flags, kSpecPublic | kSpecDefine | kFlagMemberList);
    EXPECT_EQ(m->next->kind, kDeclPrototype);
    EXPECT_EQ(m->next->flags, uint32_t(kSpecNative));
    EXPECT_EQ(m->next->next->kind, kDeclFunction);
    EXPECT_EQ(m->next->next->flags, uint32_t(kSpecThread));
    EXPECT_EQ(m->next->next->child[1], nullptr); // "(void)" declares no parameter
    n = n->next;
    EXPECT_EQ(n->flags, uint32_t(kSpecFinal));
    EXPECT_EQ(n->next, nullptr);
}

struct Rejected {
    std::string source;
    std::string message;
};

TEST(Parser, RejectedSources) {
    // Each source has exactly one error, reported at the line of the token where parsing stops.
    // For an unclosed comment or a missing ";" that is the line the input ends on.
    const std::vector<Rejected> cases = {
        {"class A { void f() { s[,]; } };", "t.gs(1) : parse error, line 1"},
        {"class A {}\nclass B {};", "t.gs(2) : parse error, line 2"},
        {"include \"a.gs\"\n", "t.gs(2) : parse error, line 2"},
        {"", "t.gs(1) : parse error, line 1"},
        {"class A { void f() { x = \"open; } };", "t.gs(1) : parse error, line 1"},
        {"class A { void f() { x = 1 ? 2; } };", "t.gs(1) : parse error, line 1"},
        {std::string("class A {\0};", 12), "t.gs(1) : parse error, line 1"},
        {"class A { void f() { 1.5e3; } };", "t.gs(1) : parse error, line 1"},
        {"Class A {};", "t.gs(1) : parse error, line 1"},
        {"class A { void f() { /* x\n\n", "t.gs(3) : parse error, line 3"},
        // An operator without its right operand fails at the next token.
        {"class A { void f() { x = a +\n\n; } };", "t.gs(3) : parse error, line 3"},
        {"class A { void f() { x = a <\n> b; } };", "t.gs(2) : parse error, line 2"},
        {"class A { void f() { x = a\nor\nand b; } };", "t.gs(3) : parse error, line 3"},
        {"class A { void f() { a + b = c; } };", "t.gs(1) : parse error, line 1"},
    };
    for (const Rejected &c : cases) {
        Parsed p(c.source);
        // A syntax error returns 1; a parser stack overflow returns 2, as in the nesting test.
        EXPECT_EQ(p.result, 1) << c.source;
        EXPECT_EQ(p.Messages(), std::vector<std::string>{c.message}) << c.source;
        EXPECT_EQ(p.unit.errors, 1) << c.source;
    }
}

std::string Nested(int depth) {
    // Wraps the constant 1 in depth pairs of parentheses, so only the parser's stack grows, never
    // the tree.
    return "class A { void f() { x = " + std::string(size_t(depth), '(') + "1" + std::string(size_t(depth), ')') +
           "; } };";
}

TEST(Parser, NestingIsLimitedOnlyByTheStack) {
    for (int depth : {250, 9000}) {
        Parsed p(Nested(depth));
        EXPECT_EQ(p.result, 0) << depth;
        // Parentheses build no node of their own, so at any depth the assignment's right side is
        // the bare constant.
        const GSNode *e = p.Body()->child[1];
        EXPECT_EQ(Dump(e), "#1") << depth;
    }
    // 10000 levels exceed the parser's stack and stop the parse with one overflow message, while
    // 9000 still fit.
    Parsed deep(Nested(10000));
    EXPECT_EQ(deep.result, 2);
    EXPECT_EQ(deep.Messages(), std::vector<std::string>{"t.gs(1) : parser stack overflow, line 1"});
}

TEST(Parser, LongIdentifiersAreCutToOneFrame) {
    const std::string name(100000, 'v');
    Parsed p("class " + name + " {};");
    ASSERT_EQ(p.result, 0);
    // A 100000-character identifier is kept as its first 2047 characters.
    EXPECT_EQ(std::strlen(p.unit.topLevel.head->text), 2047u);
}

// A source whose reading fails part way: the stream's fault reaches the
// scanner, whose internal error must fail the unit, not end the process.
class FailingSource : public std::streambuf {
public:
    // The whole text is readable at once; only a request for more after it has been consumed
    // reaches underflow.
    explicit FailingSource(const std::string &text) : text_(text) { setg(text_.data(), text_.data(), text_.data() + text_.size()); }
    // Throws instead of reporting end of input, so the scanner sees a fault from its stream rather
    // than an ordinary end.
    int_type underflow() override { throw std::runtime_error("device gone"); }

private:
    std::string text_;
};

TEST(Parser, ScannerFaultFailsTheUnit) {
    FailingSource source("class A {\n");
    std::istream in(&source);
    yyFlexLexer scanner(&in);
    GSSymbolTable symbols;
    MessageQueue queue;
    GSUnitMemory unit(&symbols, &queue);
    unit.fileName = "t.gs";
    // The parser takes its unit and scanner from these globals, so they are set before ParseScript
    // and cleared after it, and no later test finds pointers to these locals.
    SetCurrentUnit(&unit);
    SetCurrentScanner(&scanner);
    const int result = ParseScript();
    SetCurrentScanner(nullptr);
    SetCurrentUnit(nullptr);
    // The thrown fault becomes one counted error with one message, and the process keeps running.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(unit.errors, 1);
    ASSERT_EQ(queue.Count(), 1);
    EXPECT_STREQ(queue.Next(), "t.gs(1) : input in flex scanner failed, line 1");
}

// The count ahead of a switch's cases (and of a wait's on statements):
// only the keywords and braces the scanner would return count, not those
// in comments, constants or longer names; each block's place is the
// offset behind its "{"; a text that ends before the block closes fails.
TEST(Parser, CasesAndHandlersCountedAhead) {
    // Token codes handed to the counter as the block's head keyword and its label keyword.
    constexpr int kSwitch = 268, kCase = 259, kWait = 295, kOn = 296;
    struct Case {
        std::string text;
        // Whether the text starts already inside the block, just behind its "{". When false, the
        // text's own first "{" opens it, as in the second case.
        bool open;
        int head, label;
        bool closed;
        // One count per counted block, in the order the blocks open. In the third case the outer
        // switch has case 1 and case 4, the inner one case 2 and case 3, and case 5 falls after
        // the close.
        std::vector<uint32_t> counts;
        // The offset just behind each block's "{". The inner switch's brace sits at index 19, so
        // its entry is 20.
        std::vector<size_t> opens;
    };
    const Case cases[] = {
        {"case 1: case 2: }", true, kSwitch, kCase, true, {2}, {0}},
        {"{ case 1: { case 2: } }", false, kSwitch, kCase, true, {2}, {1}},
        {"case 1: switch (x) { case 2: case 3: } case 4: } case 5:", true, kSwitch, kCase, true, {2, 2}, {0, 20}},
        // Comments, constants and longer names hold no keyword or brace.
        {"/* case { */ // case }\n'}' \"case {\" L\"}\" L'{' cases _case case2 switched }", true, kSwitch, kCase, true,
         {0}, {0}},
        {"\"\\\" case }\" case '\\'' case }", true, kSwitch, kCase, true, {2}, {0}},
        // A string over lines, a comment of stars.
        {"\"a\n}\ncase\" /** } **/ case }", true, kSwitch, kCase, true, {1}, {0}},
        // Waits: on statements, nested waits, a switch's case not counted.
        {"on \"a\", \"b\": wait() /* { */ { on \"c\", \"d\": ; } on \"e\", \"f\": case }", true, kWait, kOn, true,
         {2, 1}, {0, 29}},
        {"on \"a\", \"b\": wait() { on \"c\", \"d\": wait() { } } }", true, kWait, kOn, true, {1, 1, 0}, {0, 21, 43}},
        // Unclosed: the block, a comment, a string.
        {"case 1: { }", true, kSwitch, kCase, false, {1}, {0}},
        {"case 1: /* } ", true, kSwitch, kCase, false, {1}, {0}},
        {"case 1: \" } ", true, kSwitch, kCase, false, {1}, {0}},
        {"case 1: ' }", true, kSwitch, kCase, false, {1}, {0}},
        {"case 1: \"\\", true, kSwitch, kCase, false, {1}, {0}},
        {"", true, kSwitch, kCase, false, {0}, {0}},
        {"case 1: // }", true, kSwitch, kCase, false, {1}, {0}},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> counts;
        std::vector<size_t> opens;
        // The text alone in a buffer of its own size (a read past it shows).
        const std::vector<char> text(c.text.begin(), c.text.end());
        // The return value says whether the text closed the first block before it ended.
        EXPECT_EQ(GSCompiler::CountSwitchCases(text.data(), text.size(), c.open, counts, c.head, c.label, &opens),
                  c.closed)
            << c.text;
        // An unclosed text only has its return value checked.
        if (!c.closed) continue;
        EXPECT_EQ(counts, c.counts) << c.text;
        EXPECT_EQ(opens, c.opens) << c.text;
        std::vector<uint32_t> alone;
        // The same call without an offsets vector must give the same counts.
        EXPECT_TRUE(GSCompiler::CountSwitchCases(text.data(), text.size(), c.open, alone, c.head, c.label));
        EXPECT_EQ(alone, c.counts) << c.text;
    }
}

} // namespace
