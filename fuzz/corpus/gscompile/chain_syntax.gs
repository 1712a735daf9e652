class B { public int v; public int m(int p) { return p; } };
class A {
  public int m;
  int[] a;
  string s;
  B b;
  int h(int p) { return p; }
  int h2(int p, int q) { return p; }
  void hs(string t) { }
  int f(int x) {
    int y; y = 0;
    Z z = h(x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7 x + 1);
    y = nothere(x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7 + (x x + x * 2
         - 3));
    return y;
  }
};
