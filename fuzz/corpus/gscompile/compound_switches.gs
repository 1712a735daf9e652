class A {
  public int m;
  int f(int x) {
    while (x > 0) {
      switch (x) {
      case 1: { x = 2; break; }
      case 2: while (m) { switch (m) { case 4: continue; default: break; } m = m - 1; }
      default: { m = 1; }
      }
      x = x - 1;
    }
    if (x < 0) x = 1;
    else {
      switch (m) { case 3: m = 1; break; default: ; }
    }
    return x;
  }
};
