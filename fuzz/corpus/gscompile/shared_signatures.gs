class P { };
class Q { };
class K0 { public P g(P p) { return p; } public Q g(Q q) { return q; } public int h(P p, Q q) { return 0; } };
class K1 { public P g(P p) { return p; } public Q g(Q q) { return q; } public int h(P p, Q q) { return 1; } };
class K2 isclass K1 { public Q g(Q q) { return q; } int h(Q q, P p) { return 2; } };
class R { void f(P p, Q q) { K2 k = new K2(); P a = k.g(p); Q b = k.g(q); int c = k.h(p, q) + k.h(q, p); } };
