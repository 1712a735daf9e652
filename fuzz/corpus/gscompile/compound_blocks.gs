class A {
  public int m;
  void v() { }
  int f(int x) {
    string s;
    if (x > 0) {
      x = x + 1;
      { int y; y = x; { int y; y = 2; m = y; } }
    } else if (m) x = 2;
    else {
      while (x < 9) { x++; if (x == 4) continue; if (x == 7) break; }
    }
  top:
    for (x = 0; x < 3; x++) { s = "t"; lab: { m = m + x; } }
    for (;;) { if (x) break; }
    if (x) goto top;
    return x;
  }
};
