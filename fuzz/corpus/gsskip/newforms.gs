static class S { public int n; public define int N = 4; };
class B { int g(int x) { return x; } };
class A isclass B { int[] v; string s;
int g(int x) { return inherited((x, x + S.N)); }
void f(int[] w, B b) { v.copy(w); s.copy("t"); S.n = 1; S.n++; v[0]--; if (x = 1, x) return; }
int x; };
