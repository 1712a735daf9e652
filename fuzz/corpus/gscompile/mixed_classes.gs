class P0 {
  public int m;
  int f(int a) { string t; t = "p"; return a + m; }
};
class A { int n = 3; public int g(int x) { return x * n + P1.K; } };
static class P1 { public define int K = 2; };
class P2 { int h(A a) { return a.g(1); } int k(int b) { return b; } };
class P3 isclass A { int g(int x) { return inherited(x); } };
