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
    y = h(h(x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7) + h(h(x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7 * (x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7))) - x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7);
    y = h(x > 1 or x > 2 == m < x
         and x > 3 == m < x or x > 4 and x > 5 == m < x
         or x > 6 == m < x and x > 7 or x > 8 == m < x
         and x > 9 == m < x or x > 10 and x > 11 == m < x
         or x > 12 == m < x and x > 13 or x > 1 == m < x
         and x > 2 == m < x or x > 3 and x > 4 == m < x
         or x > 5 == m < x or x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7 + x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7);
    y = h(x - -x - - x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7 * -x++ - cast<int>(x) - (int)x);
    return y;
  }
};
