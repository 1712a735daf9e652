class A {
  public int m;
  int f(int x) {
    int y; y = 0;
    switch (x) {
    case 3: y = 1;
    case 1: switch (y) { case 0: y = 2; default: break; }
    case 2: { switch (m) { case 7: m = 1; break; default: ; } }
    default: y = y + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 14 + 15 + 16 + 17 + x;
    case 1: break;
    }
    while (x > 0) { switch (x) { case 1: continue; default: x = x - 1; break; } }
    return y;
  }
};
