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
    y = h2(x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7, b.m(x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7));
    while (x > 1 or x > 2 == m < x
         and x > 3 == m < x or x > 4 and x > 5 == m < x
         or x > 6 == m < x and x > 7 or x > 8 == m < x
         and x > 9 == m < x or x > 10 and x > 11 == m < x
         or x > 12 == m < x and x > 13 or x > 1 == m < x
         and x > 2 == m < x or x > 3 and x > 4 == m < x
         or x > 5 == m < x) x = x - 1;
    for (x = x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7; x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7 > 0; x = x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7) a[x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7] = x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7;
    b.v = -(x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7) + ((x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7));
    int z = x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7, w = z + x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7;
    hs("a" + x + "t2"
         + "u3" + x + "t4" + "u5"
         + x + "t6" + "u7" + x + "t8"
         + "u9" + x + "t10" + "u11"
         + x + "t12" + "u13" + x + "t1"
         + "u2" + x + "t3" + "u4");
    if (x > 1) { if (x > 1 or x > 2 == m < x
         and x > 3 == m < x or x > 4 and x > 5 == m < x
         or x > 6 == m < x and x > 7 or x > 8 == m < x
         and x > 9 == m < x or x > 10 and x > 11 == m < x
         or x > 12 == m < x and x > 13 or x > 1 == m < x
         and x > 2 == m < x or x > 3 and x > 4 == m < x
         or x > 5 == m < x) return x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7; } else if (x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7) y = 2;
    switch (x) { case 1 + 2 * 2
         - 3 + 2 * 4 - 5
         + 2 * 6 - 7 + 2 * 8
         - 9 + 2 * 10 - 11
         + 2 * 12 - 13 + 2 * 1
         - 2 + 2 * 3 - 4
         + 2 * 5: y = 1; default: y = h(x + x * 2
         - 3 + x * 4 - 5
         + x * 6 - 7 + x * 8
         - 9 + x * 10 - 11
         + x * 12 - 13 + x * 1
         - 2 + x * 3 - 4
         + x * 5 - 6 + x * 7 or x > 1 or x > 2 == m < x
         and x > 3 == m < x or x > 4 and x > 5 == m < x
         or x > 6 == m < x and x > 7 or x > 8 == m < x
         and x > 9 == m < x or x > 10 and x > 11 == m < x
         or x > 12 == m < x and x > 13 or x > 1 == m < x
         and x > 2 == m < x or x > 3 and x > 4 == m < x
         or x > 5 == m < x); }
    return y;
  }
};
