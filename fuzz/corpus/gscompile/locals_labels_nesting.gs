class A {
  int f(int x) {
    int y = 0;
  L0:
    y = y + x;
    if (y > 0) goto L1;
    int v0 = x + 0;
    y = y + v0;
  L1:
    y = y + x;
    if (y > 1) goto L2;
    int v1 = x + 1;
    y = y + v1;
  L2:
    y = y + x;
    if (y > 2) goto L3;
    int v2 = x + 2;
    y = y + v2;
  L3:
    y = y + x;
    if (y > 3) goto L4;
    int v3 = x + 3;
    y = y + v3;
  L4:
    y = y + x;
    if (y > 4) goto L5;
    int v4 = x + 4;
    y = y + v4;
  L5:
    y = y + x;
    if (y > 5) goto L0;
    int v5 = x + 5;
    y = y + v5;
    y = ((((((((((((((((((((x + 1))))))))))))))))))));
    y = - - - - - - - - - - - - - - - - - - - - x;
    return y;
  }
};
