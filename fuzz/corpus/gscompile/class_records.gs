class S0 isclass B {
  public int a, b = 1;
  define string T = "t";
  int f(int x) { return x + a; }
  float g(float y, bool z) { if (z) return y; return b; }
};
class E {};
public class X {};
class B { int p(); int p() { return 2; } B q; };
class S0 { int f(int a, int a) { return a; } static int h() { return 1; } };
class D isclass S0 { int k() { return f(1) + a; } thread int t() { return 1; } };
